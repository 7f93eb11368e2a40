// A phone that was away when the user decided on its photos asks again with
// "photo_status" and gets each decided photo's final status, also after the
// app has restarted; about a photo still waiting, or a nonce the app does
// not know as a paired phone's photo, the app says nothing.
#include <csignal>
#include <map>
#include <optional>

#include "internal/base/bytes.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "tests/headless/headless_fixture.hpp"
#include "tests/relay/test_client.hpp"

namespace headlesstest {
namespace {

namespace fs = std::filesystem;

class AskingAgain : public Headless {
 protected:
  AskingAgain() : Headless({Start::Stage::kPaired, "manual"}) {}

  // A new connection of the phone, as after a reconnect.
  std::unique_ptr<relaytest::TestClient> phoneConnection() {
    auto connection = std::make_unique<relaytest::TestClient>(relay_->url());
    connection->sendText(R"({"type":"register_sender","receiverId":")" + receiverID_ + R"("})");
    connection->sync();
    return connection;
  }
};

std::string photoStatus(const std::string& nonce) {
  return R"({"type":"photo_status","nonce":")" + nonce + R"("})";
}

// The nonce of each kept frame's header, by the photo's file name.
std::map<std::string, std::string> noncesByFilename(const fs::path& frames) {
  std::map<std::string, std::string> nonces;
  for (const auto& file : fs::directory_iterator(frames)) {
    const std::string text = testsupport::readFile(file.path());
    auto decoded = photoframe::Decode(base::Bytes(text.begin(), text.end()));
    EXPECT_TRUE(decoded) << file.path();
    if (decoded) nonces[decoded->Header.Filename] = decoded->Header.Nonce;
  }
  return nonces;
}

TEST_F(AskingAgain, APhoneAwayWhenTheUserDecidedGetsTheFinalStatus) {
  const fs::path frames = home_ / "frames";
  fs::create_directories(frames);
  auto phone = phoneSendInBackground(
      phone_, {"--generate", "700", "--count", "3", "--window", "3", "--keep-frames",
               frames.string(), "--show-held", "--timeout", "30"});
  std::map<std::string, std::string> pendingIDs;  // by file name
  for (int i = 0; i < 3; ++i) {
    auto pending = waitEvent("photo:pending");
    ASSERT_TRUE(pending);
    pendingIDs[std::string(pending->payload.at("filename").as_string())] =
        std::string(pending->payload.at("id").as_string());
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(phone->readLine(20s)) << phone->stderrText();
  // The phone goes away before the user decides.
  phone->signalAndWait(SIGKILL);
  const auto nonces = noncesByFilename(frames);
  ASSERT_EQ(nonces.size(), 3u);
  callOk("AcceptPendingPhoto", R"([")" + pendingIDs.at("IMG_0001.jpg") + R"("])");
  callOk("RejectPendingPhoto", R"([")" + pendingIDs.at("IMG_0002.jpg") + R"("])");

  // A frame nobody's secret opens still leaves its nonce with the relay and
  // an entry in the history, but is no paired phone's photo.
  const std::string strangersNonce = "c3RyYW5nZXJzLW5vbmNl";
  {
    takeEvents();
    auto stranger = phoneConnection();
    stranger->sendBinary(relaytest::photoFrameWithNonce(strangersNonce, 500));
    auto refused = waitEvent("log:appended");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload.at("status").as_string(), "error");
  }

  const std::string& accepted = nonces.at("IMG_0001.jpg");
  const std::string& rejected = nonces.at("IMG_0002.jpg");
  struct Case {
    std::string name;
    std::string nonce;
    std::optional<std::string> answer;  // none: the app says nothing
  };
  const Case cases[] = {
      {"accepted", accepted, relaytest::photoAck(accepted, "received")},
      {"rejected", rejected, relaytest::photoAck(rejected, "rejected")},
      {"still waiting for review", nonces.at("IMG_0003.jpg"), std::nullopt},
      {"unknown", "AAAAAAAAAAAAAAAA", std::nullopt},
      {"a frame nobody could open", strangersNonce, std::nullopt},
  };
  auto again = phoneConnection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    again->sendText(photoStatus(c.nonce));
    if (c.answer) {
      EXPECT_EQ(again->nextText(), *c.answer);
      continue;
    }
    // Questions are answered in order: the next answer is the one to the
    // question after this one.
    again->sendText(photoStatus(accepted));
    EXPECT_EQ(again->nextText(), relaytest::photoAck(accepted, "received"));
  }
  EXPECT_EQ(callOk("ListPendingPhotos").as_array().size(), 1u);

  // The decisions are in the history, so they hold across a restart.
  app_->closeStdin();
  ASSERT_EQ(app_->wait(), 0) << app_->stderrText();
  startApp();
  auto status = waitEvent("relay:status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, boost::json::value(true));
  auto afterRestart = phoneConnection();
  afterRestart->sendText(photoStatus(rejected));
  EXPECT_EQ(afterRestart->nextText(), relaytest::photoAck(rejected, "rejected"));
  afterRestart->sendText(photoStatus(accepted));
  EXPECT_EQ(afterRestart->nextText(), relaytest::photoAck(accepted, "received"));
  EXPECT_EQ(picturesIn(destination_).size(), 1u);
}

}  // namespace
}  // namespace headlesstest
