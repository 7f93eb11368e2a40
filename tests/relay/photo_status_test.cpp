// A phone asks about a photo it sent earlier, maybe from another connection:
// "photo_status" goes to the receiver, and the receiver's photo_ack comes
// back to the connection that asked. Questions are free of the limit on
// unanswered frames but have a rate limit of their own.

#include <gtest/gtest.h>

#include "tests/relay/relay_fixture.hpp"

namespace relaytest {
namespace {

const std::string kReceiverId(64, 's');

std::string photoStatus(std::string_view nonce) {
  return R"({"type":"photo_status","nonce":")" + std::string(nonce) + R"("})";
}

std::string statusMetric(std::string_view outcome) {
  return R"(glimmerdock_relay_photo_status_total{outcome=")" + std::string(outcome) + R"("})";
}

using RelayPhotoStatus = RelayFixture;

TEST_F(RelayPhotoStatus, TheAnswerGoesToTheConnectionThatAsked) {
  auto desktop = receiver(kReceiverId);
  auto bystander = sender(kReceiverId);

  // The photo is held for review; its sender goes.
  auto first = sender(kReceiverId);
  first->sendBinary(photoFrameWithNonce("bm9uY2UtaGVsZA"));
  ASSERT_TRUE(desktop->next());
  desktop->sendText(R"({"type":"photo_held","nonce":"bm9uY2UtaGVsZA"})");
  EXPECT_EQ(first->nextText(), R"({"type":"photo_held","nonce":"bm9uY2UtaGVsZA"})");
  first->close();

  // Asked again from a new connection, with members the receiver does not
  // need to see.
  auto again = sender(kReceiverId);
  again->sendText(R"({"type":"photo_status","nonce":"bm9uY2UtaGVsZA","name":"x","pad":[1,2]})");
  EXPECT_EQ(desktop->nextText(), photoStatus("bm9uY2UtaGVsZA"));
  desktop->sendText(photoAck("bm9uY2UtaGVsZA", "rejected"));
  EXPECT_EQ(again->nextText(), photoAck("bm9uY2UtaGVsZA", "rejected"));

  // A question about a frame still on another live connection: the latest
  // asker hears the answer, and the same nonce asked twice is remembered
  // once.
  auto sending = sender(kReceiverId);
  sending->sendBinary(photoFrameWithNonce("bm9uY2UtbGl2ZQ"));
  ASSERT_TRUE(desktop->next());
  for (int i = 0; i < 2; ++i) {
    again->sendText(photoStatus("bm9uY2UtbGl2ZQ"));
    EXPECT_EQ(desktop->nextText(), photoStatus("bm9uY2UtbGl2ZQ"));
  }
  desktop->sendText(photoAck("bm9uY2UtbGl2ZQ"));
  EXPECT_EQ(again->nextText(), photoAck("bm9uY2UtbGl2ZQ"));

  // Nobody else heard either answer: the next thing each sees is an
  // acknowledgement that goes to everyone.
  desktop->sendText(photoAck("unknown", "error"));
  for (auto* phone : {bystander.get(), sending.get(), again.get()}) {
    EXPECT_EQ(phone->nextText(), photoAck("unknown", "error"));
  }
  EXPECT_EQ(metric(statusMetric("forwarded")), 3);
}

// Questions never count as frames waiting for an answer: a sender with
// seven frames unanswered still gets its eighth through after dozens of
// questions.
TEST_F(RelayPhotoStatus, QuestionsDoNotCountAgainstUnansweredFrames) {
  auto desktop = receiver(kReceiverId);
  auto phone = sender(kReceiverId);
  for (int i = 0; i < 8; ++i) {
    for (int q = 0; q < 6; ++q) phone->sendText(photoStatus("q" + std::to_string(i * 6 + q)));
    phone->sendBinary(photoFrameWithNonce("f" + std::to_string(i)));
  }
  for (int i = 0; i < 8; ++i) {
    for (int q = 0; q < 6; ++q) {
      EXPECT_EQ(desktop->nextText(), photoStatus("q" + std::to_string(i * 6 + q)));
    }
    const auto frame = desktop->next();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->binary);
    EXPECT_EQ(frame->data, photoFrameWithNonce("f" + std::to_string(i)));
  }
}

// A burst of 64 questions, then one a second: the rest are dropped, and the
// sender keeps its connection and its frames' way.
TEST_F(RelayPhotoStatus, QuestionsBeyondTheRateLimitAreDropped) {
  constexpr int kAsked = 200;
  auto desktop = receiver(kReceiverId);
  auto phone = sender(kReceiverId);
  for (int i = 0; i < kAsked; ++i) phone->sendText(photoStatus("n" + std::to_string(i)));
  phone->sendBinary(photoFrameWithNonce("after"));

  // The burst passes whole and in order; after it, only those a second of
  // refill allowed (how many depends on how fast this machine sends), still
  // in order.
  int passed = 0;
  int last = -1;
  for (;;) {
    const auto message = desktop->next();
    ASSERT_TRUE(message);
    if (message->binary) break;
    const std::string_view prefix = R"({"type":"photo_status","nonce":"n)";
    ASSERT_TRUE(message->data.starts_with(prefix)) << message->data;
    const int asked = std::stoi(message->data.substr(prefix.size()));
    if (passed < 64) {
      EXPECT_EQ(asked, passed);
    } else {
      EXPECT_GT(asked, last);
    }
    EXPECT_EQ(message->data, photoStatus("n" + std::to_string(asked)));
    last = asked;
    ++passed;
  }
  EXPECT_GE(passed, 64);
  EXPECT_LT(passed, kAsked) << "no question was dropped";
  EXPECT_EQ(metric(statusMetric("forwarded")), passed);
  EXPECT_EQ(metric(statusMetric("rate_limited")), kAsked - passed);
  desktop->sendText(photoAck("after"));
  EXPECT_EQ(phone->nextText(), photoAck("after"));
}

// Questions nobody can answer go nowhere. A sender whose receiver is away
// hears so, as for a frame, to ask again later; a question without a usable
// nonce gets nothing.
TEST_F(RelayPhotoStatus, QuestionsNobodyCanAnswerGoNowhere) {
  struct Case {
    std::string name;
    bool receiverThere;
    std::string question;
  };
  const Case cases[] = {
      {"no receiver registered", false, photoStatus("bm9uY2U")},
      {"without a nonce", true, R"({"type":"photo_status"})"},
      {"with an empty nonce", true, photoStatus("")},
      {"with a nonce longer than 256 bytes", true, photoStatus(std::string(257, 'n'))},
  };
  long long unanswerable = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "receiver-" + std::to_string(unanswerable);
    std::unique_ptr<TestClient> desktop;
    if (c.receiverThere) desktop = receiver(id);
    auto phone = sender(id);
    phone->sendText(c.question);
    phone->sync();
    EXPECT_EQ(metric(statusMetric("unanswerable")), ++unanswerable);
    if (!desktop) {
      EXPECT_EQ(phone->nextText(), R"({"type":"error","code":"receiver_offline","message":"bm9uY2U"})");
      continue;
    }
    // The receiver's next message is the frame sent after the question.
    phone->sendBinary(photoFrameWithNonce("next"));
    const auto next = desktop->next();
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->binary);
  }
  EXPECT_EQ(metric(statusMetric("forwarded")), 0);
}

}  // namespace
}  // namespace relaytest
