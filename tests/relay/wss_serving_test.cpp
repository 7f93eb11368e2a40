#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/relay/relay_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace relaytest {
namespace {

const std::string kReceiverId(64, 'c');

// A certificate authority and a certificate it signed for 127.0.0.1 and
// localhost, made with the openssl command.
struct TestCertificates {
  testsupport::TempDir dir;
  std::string ca = (dir / "ca.pem").string();
  std::string cert = (dir / "relay.pem").string();
  std::string key = (dir / "relay-key.pem").string();

  TestCertificates() {
    const std::string d = dir.path().string();
    testsupport::writeFile(dir / "ext.cnf",
                           "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                           "basicConstraints=CA:FALSE\n"
                           "keyUsage=digitalSignature,keyEncipherment\n"
                           "extendedKeyUsage=serverAuth\n");
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj '/CN=Glimmerdock test CA' -keyout ca-key.pem -out ca.pem; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-subj '/CN=localhost' -keyout relay-key.pem -out relay.csr; "
        "openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial "
        "-days 2 -extfile ext.cnf -out relay.pem";
    const std::string command = "sh -c \"" + script + "\" >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
};

class RelayOverTls : public RelayFixture {
 protected:
  std::vector<std::string> relayArgs() const override {
    return {"--cert", certificates_.cert, "--key", certificates_.key};
  }
  std::unique_ptr<TestClient> connectSecure(const std::string& registration) {
    auto client = std::make_unique<TestClient>(relay_->url(), certificates_.ca);
    client->sendText(registration);
    client->sync();
    return client;
  }

  TestCertificates certificates_;
};

TEST_F(RelayOverTls, ServesWssWithTheGivenCertificate) {
  EXPECT_TRUE(relay_->url().starts_with("wss://127.0.0.1:")) << relay_->url();
  EXPECT_TRUE(relay_->url().ends_with("/ws")) << relay_->url();

  auto desktop =
      connectSecure(R"({"type":"register_receiver","receiverId":")" + kReceiverId + R"("})");
  auto phone = connectSecure(R"({"type":"register_sender","receiverId":")" + kReceiverId + R"("})");
  const std::string frame = photoFrameWithNonce("c2VjdXJlLW5vbmNl", 200'000);
  phone->sendBinary(frame);
  const auto received = desktop->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
  desktop->sendText(photoAck("c2VjdXJlLW5vbmNl"));
  EXPECT_EQ(phone->nextText(), photoAck("c2VjdXJlLW5vbmNl"));
}

TEST_F(RelayOverTls, SurvivesClientsThatSpeakNoTls) {
  std::string plainUrl = relay_->url();
  plainUrl.replace(0, 3, "ws");
  EXPECT_THROW(TestClient{plainUrl}, std::runtime_error);
  rawExchange(relay_->port(), std::string(3000, '\x16'));

  // A client that does not trust the relay's authority gives up on it.
  EXPECT_THROW(TestClient(relay_->url(), (certificates_.dir / "relay.pem").string()),
               std::runtime_error);

  auto desktop =
      connectSecure(R"({"type":"register_receiver","receiverId":")" + kReceiverId + R"("})");
  auto phone = connectSecure(R"({"type":"register_sender","receiverId":")" + kReceiverId + R"("})");
  phone->sendBinary(photoFrameWithNonce("still-serving"));
  ASSERT_TRUE(desktop->next());
}

}  // namespace
}  // namespace relaytest
