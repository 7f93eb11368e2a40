/*
 * Starts the relay with a certificate and key and talks to it through wss clients that trust the
 * matching authority. One test passes a photo and its acknowledgement between two clients; the
 * other first lets connections fail and then checks that a photo still gets through.
 */
#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.hpp"
#include "tests/support/test_certificates.hpp"

namespace relaytest {
namespace {

using testsupport::TestCertificates;

const std::string kReceiverId(64, 'c');

class RelayOverTls : public RelayFixture {
 protected:
  std::vector<std::string> relayArgs() const override {
    return {"--cert", certificates_.localhost().certFile, "--key",
            certificates_.localhost().keyFile};
  }
  // The sync returns only after the relay has handled the registration, so a desktop connected
  // first is registered before the phone sends.
  std::unique_ptr<TestClient> connectSecure(const std::string& registration) {
    auto client = std::make_unique<TestClient>(nextNode().url(), certificates_.caFile());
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
  // The frame is compared whole on arrival, header and ciphertext alike.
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
  // Swaps the three letters "wss" for "ws" and keeps host, port and path, so a plain client meets
  // the TLS port.
  plainUrl.replace(0, 3, "ws");
  EXPECT_THROW(TestClient{plainUrl}, std::runtime_error);
  rawExchange(relay_->port(), std::string(3000, '\x16'));

  // A client that does not trust the relay's authority gives up on it.
  EXPECT_THROW(TestClient(relay_->url(), certificates_.localhost().certFile),
               std::runtime_error);

  auto desktop =
      connectSecure(R"({"type":"register_receiver","receiverId":")" + kReceiverId + R"("})");
  auto phone = connectSecure(R"({"type":"register_sender","receiverId":")" + kReceiverId + R"("})");
  // Passing a photo on needs two new TLS connections, so this shows that the failures above did
  // not stop the relay.
  phone->sendBinary(photoFrameWithNonce("still-serving"));
  ASSERT_TRUE(desktop->next());
}

}  // namespace
}  // namespace relaytest
