// Many senders share one receiver: the relay gives them turns, one whole
// frame at a time, so that a sender that is slow, stalls or floods holds up
// nobody but itself. Text messages are small and must come whole and soon,
// one address holds only its share of the memory budget, and only what a
// challenged receiver itself sends proves it alive.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/relay/partial_sender.hpp"
#include "tests/relay/raw_receiver.hpp"
#include "tests/relay/relay_fixture.hpp"

namespace relaytest {
namespace {

namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

const std::string kReceiverId(64, 'f');
const std::string kRegisterSender =
    R"({"type":"register_sender","receiverId":")" + kReceiverId + R"("})";

using RelayFairTurns = RelayFixture;

// A frame takes its turn at the receiver only once it has arrived, or once
// its sender has sent all it may hold; one that then stops is cut short
// after 10 s and its sender closed. An honest photo sent meanwhile gets
// through at once, or after that wait at worst.
TEST_F(RelayFairTurns, FramesThatNeverFinishHoldUpNobody) {
  struct Case {
    std::string name;
    std::size_t frameSize;  // what the attacker's frame announces
    std::size_t sent;       // what it sends of it, then nothing more
    std::size_t trickle;    // what it goes on sending every 300 ms
    bool takesTurn;         // it is large enough to take its turn unfinished
  };
  const Case cases[] = {
      {"unfinished", 1 << 20, 4 + 300 + 100, 0, false},
      {"trickling", 2 << 20, 70 << 10, 1, false},
      {"stalled after its share", 16 << 20, 5 << 20, 0, true},
      // Never silent for long, but too slow to keep its turn while the
      // honest phone waits.
      {"slow after its share", 16 << 20, 5 << 20, 10 << 10, true},
  };
  auto desktop = receiver(kReceiverId);
  auto honest = sender(kReceiverId);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = photoFrameWithNonce("attack", c.frameSize - 350);
    PartialSender attacker(nextNode().port(), kRegisterSender, frame.size());
    ASSERT_TRUE(attacker.write(std::string_view(frame).substr(0, c.sent)));
    std::this_thread::sleep_for(200ms);
    std::atomic<bool> trickling = c.trickle > 0;
    std::thread trickler([&] {
      for (std::size_t at = c.sent; trickling && at + c.trickle < frame.size(); at += c.trickle) {
        if (!attacker.write(std::string_view(frame).substr(at, c.trickle))) return;
        std::this_thread::sleep_for(300ms);
      }
    });

    const std::string nonce = "honest-" + std::to_string(++round);
    const std::string photo = photoFrameWithNonce(nonce, 200 << 10);
    honest->sendBinary(photo);
    auto received = desktop->next();
    ASSERT_TRUE(received);
    if (c.takesTurn) {
      // The attacker's frame had its turn: it arrives cut short, then the
      // photo.
      EXPECT_LT(received->data.size(), frame.size());
      EXPECT_TRUE(std::string_view(frame).starts_with(received->data));
      received = desktop->next();
      ASSERT_TRUE(received);
      EXPECT_EQ(attacker.closeCode(5), 1008);
    }
    // Otherwise the photo is the first thing the desktop gets, while the
    // unfinished frame is still open: had it waited behind that frame, it
    // would never have come.
    EXPECT_TRUE(received->data == photo);
    desktop->sendText(photoAck(nonce));
    EXPECT_EQ(honest->nextText(), photoAck(nonce));
    trickling = false;
    trickler.join();
  }
}

// Each sender's next frame waits behind the frames of every other sender
// that has one ready, not behind everything queued before it.
TEST_F(RelayFairTurns, SendersTakeTurnsFrameByFrame) {
  auto desktop = receiver(kReceiverId);
  auto flood = sender(kReceiverId);
  auto honest = sender(kReceiverId);
  // The desktop reads nothing yet, so the flood's frames pile up: more than
  // the relay holds for one sender and the kernels buffer on the way.
  std::thread flooding([&] {
    for (int i = 0; i < 8; ++i) {
      flood->sendBinary(photoFrameWithNonce("flood-" + std::to_string(i), 3 << 20));
    }
  });
  std::this_thread::sleep_for(1s);
  honest->sendBinary(photoFrameWithNonce("honest", 1000));
  honest->sync();

  int position = 0;
  for (int i = 0; i < 9; ++i) {
    const auto received = desktop->next();
    ASSERT_TRUE(received);
    if (received->data == photoFrameWithNonce("honest", 1000)) {
      position = i + 1;
      break;
    }
  }
  // At most the frame being written and what the kernels buffer on the way
  // go first.
  EXPECT_GE(position, 1);
  EXPECT_LE(position, 5) << "the honest frame waited behind the flood";
  for (int i = position; i < 9; ++i) ASSERT_TRUE(desktop->next());
  flooding.join();
}

// A sender whose eight frames are all unanswered is not read until an
// answer comes: an acknowledgement, or word that the photo is held for
// review. Text messages do not count.
TEST_F(RelayFairTurns, ASenderWaitsForAnswersAfterEightFrames) {
  auto desktop = receiver(kReceiverId);
  auto phone = sender(kReceiverId);
  for (int i = 0; i < 12; ++i) phone->sendBinary(photoFrameWithNonce("n" + std::to_string(i)));
  const auto receiveFrame = [&](int i) {
    const auto received = desktop->next();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->data, photoFrameWithNonce("n" + std::to_string(i)));
  };
  for (int i = 0; i < 8; ++i) receiveFrame(i);
  // Nothing more comes until an answer.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(metric("glimmerdock_relay_frames_relayed_total"), 8);
  desktop->sendText(photoAck("n0"));
  EXPECT_EQ(phone->nextText(), photoAck("n0"));
  receiveFrame(8);
  const std::string held = R"({"type":"photo_held","nonce":"n1"})";
  desktop->sendText(held);
  EXPECT_EQ(phone->nextText(), held);
  receiveFrame(9);
  // The held photo's acknowledgement still finds its sender.
  desktop->sendText(photoAck("n1", "rejected"));
  EXPECT_EQ(phone->nextText(), photoAck("n1", "rejected"));
  for (const char* nonce : {"n2", "n3"}) desktop->sendText(photoAck(nonce));
  receiveFrame(10);
  receiveFrame(11);

  // A sender that goes while it waits is let go at once, and the frames it
  // left unread with it.
  auto leaving = sender(kReceiverId);
  for (int i = 0; i < 12; ++i) leaving->sendBinary(photoFrameWithNonce("g" + std::to_string(i)));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(desktop->next());
  leaving->drop();
  EXPECT_TRUE(waitForMetricTotal(R"(glimmerdock_relay_connections{role="sender"})", 1));
  EXPECT_EQ(metric("glimmerdock_relay_frames_relayed_total"), 12 + 8);
}

// Control messages of receivers and senders hold at most 4 KiB, pairing
// messages 64 KiB; a longer one is refused with 1009, and a text that does
// not come whole within 10 s ends its connection.
TEST_F(RelayFairTurns, TextMessagesAreShortAndSoon) {
  const std::string room(32, 'b');
  auto pairingDesktopClient = pairingDesktop(room);
  auto phone = pairingPhone(room);
  ASSERT_EQ(pairingDesktopClient->nextText(), kPeerJoined);

  struct Case {
    std::string name;
    std::function<std::unique_ptr<TestClient>()> connect;
    std::size_t size;
    websocket::close_code refused;  // none: passes
  };
  const std::string filler = R"({"type":"x","pad":")";
  const auto text = [&](std::size_t size) {
    return filler + std::string(size - filler.size() - 2, 'p') + R"("})";
  };
  const Case cases[] = {
      {"receiver at the limit", [&] { return receiver("r1"); }, 4 << 10,
       websocket::close_code::none},
      {"receiver above it", [&] { return receiver("r2"); }, (4 << 10) + 1,
       websocket::close_code::too_big},
      {"sender above it", [&] { return sender("r3"); }, (4 << 10) + 1,
       websocket::close_code::too_big},
      {"unregistered above it", [&] { return connect(); }, (4 << 10) + 1,
       websocket::close_code::too_big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = c.connect();
    client->write(false, text(c.size));
    if (c.refused == websocket::close_code::none) {
      client->sync();
    } else {
      EXPECT_EQ(client->waitForEnd().code, c.refused);
    }
  }

  // Pairing messages pass up to 64 KiB, unchanged.
  const std::string big = text(64 << 10);
  phone->sendText(big);
  EXPECT_EQ(pairingDesktopClient->nextText(), big);
  phone->write(false, text((64 << 10) + 1));
  EXPECT_EQ(phone->waitForEnd().code, websocket::close_code::too_big);

  // A text that stops half-way.
  PartialSender slow(nextNode().port(), R"({"type":"register_receiver","receiverId":"slow"})", 1000,
                     false);
  ASSERT_TRUE(slow.write(std::string(500, ' ')));
  EXPECT_GE(slow.closeCode(20), 0) << "an unfinished text kept its connection";
}

class RelayAddressShare : public RelayFixture {
 protected:
  std::vector<std::string> relayArgs() const override {
    return {"--memory-budget", std::to_string(8 << 20)};
  }
};

// One address may hold a 32nd of the budget: its unfinished messages are
// refused beyond that (1013), and photos from elsewhere still pass.
TEST_F(RelayAddressShare, OneAddressCannotHoldTheBudget) {
  std::vector<std::unique_ptr<PartialSender>> greedy;
  int refused = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string room = std::string(31, 'c') + static_cast<char>('a' + i);
    auto client = std::make_unique<PartialSender>(
        relay_->port(), R"({"type":"register_pairing","room":")" + room + R"("})", 60 << 10, false,
        "127.0.0.2");
    if (!client->write(std::string((60 << 10) - 1, ' ')) || client->closeCode(0.3) >= 0) {
      ++refused;
    }
    greedy.push_back(std::move(client));
  }
  // 8 MiB / 32 = 256 KiB: four texts of 64 KiB fit, the rest do not.
  EXPECT_GE(refused, 7);
  EXPECT_GE(metricValue(relay_->port(),
                        R"(glimmerdock_relay_connections_dropped_total{reason="memory_budget"})"),
            7);

  auto desktop = receiver(kReceiverId);
  auto phone = sender(kReceiverId);
  const std::string photo = photoFrameWithNonce("still-passes", 6 << 20);
  std::thread sending([&] { phone->sendBinary(photo); });
  const auto received = desktop->next();
  sending.join();
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->data == photo);
}

// A holder that is asked whether it is alive must answer itself: its
// kernel taking frames into a socket buffer says nothing, so frames wait
// through the challenge and go to the newcomer that replaces a dead holder.
TEST_F(RelayFairTurns, ADeadHolderFedFramesLosesItsId) {
  auto dead = receiver(kReceiverId);  // never read from again
  auto phone = sender(kReceiverId);
  auto newcomer = connect();
  newcomer->sendText(R"({"type":"register_receiver","receiverId":")" + kReceiverId + R"("})");
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> frames;
  for (int i = 0; i < 4; ++i) {
    frames.push_back(photoFrameWithNonce("during-" + std::to_string(i), 64 << 10));
    phone->sendBinary(frames.back());
  }
  for (const auto& frame : frames) {
    const auto received = newcomer->next();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->binary) << received->data;
    EXPECT_TRUE(received->data == frame)
        << received->data.size() << " " << received->data.substr(0, 200);
  }
  EXPECT_EQ(dead->waitForEnd().reason, "replaced by a newer registration");
}

// A frame takes its turn early once its sender has sent all it may hold.
// When that sender goes while the receiver is still taking the frame's
// first piece, the frame has begun: the receiver gets it cut short, and
// the relay serves on. The receiver here reads nothing until the sender
// has gone, and its socket holds little: the relay's kernel takes the
// frames before whole, but not the first piece after them.
TEST_F(RelayFairTurns, ASenderGoingWhileItsFrameBeginsHasItCutShort) {
  const std::uint16_t port = relay_->port();
  RawReceiver desktop(port, R"({"type":"register_receiver","receiverId":")" + kReceiverId + R"("})",
                      4096);
  ASSERT_TRUE(waitForMetric(port, kReceiverConnections, 1));
  auto honest = sender(kReceiverId);
  std::vector<std::string> before;
  for (int i = 0; i < 2; ++i) {
    before.push_back(photoFrameWithNonce("before-" + std::to_string(i), 45 << 10));
    honest->sendBinary(before.back());
  }
  honest->sync();

  const std::string frame = photoFrameWithNonce("early", (16 << 20) - 350);
  PartialSender leaving(port, kRegisterSender, frame.size());
  ASSERT_TRUE(leaving.write(std::string_view(frame).substr(0, 5 << 20)));
  // The relay reads the sender's share and the frame takes its turn.
  std::this_thread::sleep_for(500ms);
  leaving.hangUp();
  // An answer to no frame of theirs goes to every sender of the receiver:
  // the relay's write to the one that went fails, and it ends.
  desktop.sendText(photoAck("asked by nobody"));
  ASSERT_TRUE(waitForMetric(port, R"(glimmerdock_relay_connections{role="sender"})", 1));
  const std::string after = photoFrameWithNonce("after", 1000);
  honest->sendBinary(after);

  const auto nextBinary = [&desktop] {
    for (;;) {
      auto message = desktop.next();
      if (!message || message->binary) return message;
    }
  };
  for (const auto& whole : before) {
    const auto received = nextBinary();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->data == whole) << received->data.size();
  }
  const auto cut = nextBinary();
  ASSERT_TRUE(cut);
  EXPECT_GT(cut->data.size(), 0u);
  EXPECT_LT(cut->data.size(), frame.size());
  EXPECT_TRUE(std::string_view(frame).starts_with(cut->data));
  const auto received = nextBinary();
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->data == after) << received->data.size();
}

}  // namespace
}  // namespace relaytest
