#include <gtest/gtest.h>

#include <thread>

#include "tests/relay/relay_fixture.hpp"

namespace relaytest {
namespace {

namespace websocket = boost::beast::websocket;

const std::string kReceiverId(64, 'a');

using RelayPhotoRouting = RelayFixture;

TEST_F(RelayPhotoRouting, FramesReachTheReceiverAndAcksFindTheirSender) {
  auto desktop = receiver(kReceiverId);
  auto phoneA = sender(kReceiverId);
  auto phoneB = sender(kReceiverId);

  const std::string frameA = photoFrameWithNonce("AAAAAAAAAAAAAAAA", 100'000);
  const std::string frameB = photoFrameWithNonce("BBBBBBBBBBBBBBBB", 3);
  const auto expectFrame = [&desktop](const std::string& frame) {
    const auto received = desktop->next();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->binary);
    EXPECT_EQ(received->data, frame);
  };
  phoneA->sendBinary(frameA);
  phoneA->sync();
  // One relay has A's frame whole before B's comes, so A's goes first. On a
  // cluster A's frame may still be crossing from A's node when B's arrives
  // whole and takes the first turn, so there B sends once A's is through.
  if (clustered()) expectFrame(frameA);
  phoneB->sendBinary(frameB);
  if (!clustered()) expectFrame(frameA);
  expectFrame(frameB);

  // B's ack goes to B alone: the next thing A sees is the broadcast below.
  desktop->sendText(photoAck("BBBBBBBBBBBBBBBB"));
  EXPECT_EQ(phoneB->nextText(), photoAck("BBBBBBBBBBBBBBBB"));
  desktop->sendText(photoAck("unknown nonce", "error"));
  EXPECT_EQ(phoneA->nextText(), photoAck("unknown nonce", "error"));
  EXPECT_EQ(phoneB->nextText(), photoAck("unknown nonce", "error"));
  desktop->sendText(photoAck("AAAAAAAAAAAAAAAA", "rejected"));
  EXPECT_EQ(phoneA->nextText(), photoAck("AAAAAAAAAAAAAAAA", "rejected"));

  // An ack whose sender has gone reaches the senders that are left.
  phoneB->sendBinary(photoFrameWithNonce("CCCCCCCCCCCCCCCC"));
  ASSERT_TRUE(desktop->next());
  phoneB->close();
  desktop->sendText(photoAck("CCCCCCCCCCCCCCCC"));
  EXPECT_EQ(phoneA->nextText(), photoAck("CCCCCCCCCCCCCCCC"));
}

TEST_F(RelayPhotoRouting, ReceiverOfflineNamesTheFrameNonce) {
  auto phone = sender("nobody-is-registered-under-this-id");
  struct Case {
    std::string name;
    std::string frame;
    std::string answer;
  };
  const Case cases[] = {
      {"readable header", photoFrameWithNonce("bm9uY2Utbm9uY2Ut"),
       R"({"type":"error","code":"receiver_offline","message":"bm9uY2Utbm9uY2Ut"})"},
      {"key in another letter case", photoFrame(R"({"NONCE":"abc"})", "x"),
       R"({"type":"error","code":"receiver_offline","message":"abc"})"},
      {"header without nonce", photoFrame(R"({"filename":"a.jpg"})", "x"),
       R"({"type":"error","code":"receiver_offline"})"},
      {"header is no JSON", photoFrame("{nope", "x"),
       R"({"type":"error","code":"receiver_offline"})"},
      {"nonce of the wrong type", photoFrame(R"({"nonce":12})", ""),
       R"({"type":"error","code":"receiver_offline"})"},
      {"header above 64 KiB",
       photoFrame(R"({"nonce":"abc","pad":")" + std::string(70'000, 'x') + R"("})", ""),
       R"({"type":"error","code":"receiver_offline"})"},
      {"header length beyond the frame", std::string("\xff\xff\xff\xff{}", 6),
       R"({"type":"error","code":"receiver_offline"})"},
      {"shorter than a header length", std::string("\x00\x01", 2),
       R"({"type":"error","code":"receiver_offline"})"},
  };
  for (const auto& c : cases) {
    phone->sendBinary(c.frame);
    EXPECT_EQ(phone->nextText(), c.answer) << c.name;
  }
}

TEST_F(RelayPhotoRouting, NewerRegistrationReplacesTheReceiver) {
  auto older = receiver(kReceiverId);
  auto newer = receiver(kReceiverId);
  const auto reason = older->waitForEnd();
  EXPECT_EQ(reason.code, websocket::close_code::normal);
  EXPECT_EQ(reason.reason, "replaced by a newer registration");

  auto phone = sender(kReceiverId);
  const std::string frame = photoFrameWithNonce("DDDDDDDDDDDDDDDD");
  phone->sendBinary(frame);
  const auto received = newer->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
  newer->sendText(photoAck("DDDDDDDDDDDDDDDD"));
  EXPECT_EQ(phone->nextText(), photoAck("DDDDDDDDDDDDDDDD"));
}

TEST_F(RelayPhotoRouting, UnknownMessageTypesAreIgnored) {
  auto desktop = receiver(kReceiverId);
  auto phone = connect();
  phone->sendText(R"({"type":"hello","extra":[42.5,null]})");
  phone->sendText(R"({"type":"Register_Sender","receiverId":")" + kReceiverId + R"("})");
  phone->sendText(R"({"type":"register_sender","receiverId":")" + kReceiverId + R"("})");
  phone->sendText(R"({"type":"photo_ack","nonce":"x","status":"received"})");
  desktop->sendText(R"({"type":"something_new"})");
  desktop->sync();

  const std::string frame = photoFrameWithNonce("EEEEEEEEEEEEEEEE");
  phone->sendBinary(frame);
  const auto received = desktop->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
}

class RelaySlowReceiver : public RelayFixture {
 protected:
  std::vector<std::string> relayArgs() const override { return {"--max-backlog-bytes", "65536"}; }
};

// The relay cannot hold more than the backlog for the receiver, so it has to
// slow the sender down rather than drop frames or cut the receiver off.
TEST_F(RelaySlowReceiver, GetsEveryFrameFromAFasterSender) {
  constexpr int kFrames = 64;
  auto desktop = receiver(kReceiverId);
  auto phone = sender(kReceiverId);

  std::string sendError;
  std::thread sending([&phone, &sendError] {
    try {
      for (int i = 0; i < kFrames; ++i) {
        phone->sendBinary(photoFrameWithNonce("frame-" + std::to_string(i), 512 * 1024));
      }
    } catch (const std::exception& e) {
      sendError = e.what();
    }
  });
  int received = 0;
  while (received < kFrames) {
    const auto message = desktop->next();
    if (!message) break;
    const std::string nonce = "frame-" + std::to_string(received);
    EXPECT_EQ(message->data, photoFrameWithNonce(nonce, 512 * 1024));
    // As a desktop does: a sender waits for answers once it has eight
    // frames unanswered.
    if (received + 1 < kFrames) desktop->sendText(photoAck(nonce));
    ++received;
  }
  sending.join();
  ASSERT_EQ(received, kFrames);
  ASSERT_EQ(sendError, "");

  desktop->sendText(photoAck("frame-63"));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(phone->nextText(), photoAck("frame-" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace relaytest
