// Relay processes as nodes of one cluster through a real nats-server: a
// desktop on one node and its phones on another.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"
#include "tests/support/nats_server_process.hpp"

namespace relaytest {
namespace {

namespace websocket = boost::beast::websocket;

std::string registration(std::string_view type, std::string_view id) {
  return std::string(R"({"type":")") + std::string(type) + R"(","receiverId":")" +
         std::string(id) + R"("})";
}

std::string receiverOffline(std::string_view nonce) {
  return std::string(R"({"type":"error","code":"receiver_offline","message":")") +
         std::string(nonce) + R"("})";
}

const std::string kReceiverTaken = R"({"type":"error","code":"receiver_taken"})";

// The status line of GET /healthz, polled until it starts with `status`.
bool waitForHealth(std::uint16_t port, const std::string& status) {
  for (int i = 0; i < 600; ++i) {
    const std::string answer = httpGet(port, "/healthz");
    if (answer.starts_with("HTTP/1.1 " + status)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class RelayCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    nats_.start();
    a_.emplace(nodeArgs("node-a"));
    b_.emplace(nodeArgs("node-b"));
    ASSERT_TRUE(waitForHealth(a_->port(), "200"));
    ASSERT_TRUE(waitForHealth(b_->port(), "200"));
  }
  void TearDown() override {
    if (a_) {
      EXPECT_EQ(a_->stop(), 0) << "node A did not exit cleanly";
    }
    if (b_) {
      EXPECT_EQ(b_->stop(), 0) << "node B did not exit cleanly";
    }
  }

  std::vector<std::string> nodeArgs(const std::string& id) const {
    return {"--nats", nats_.url(), "--node-id", id, "--metrics"};
  }

  static std::unique_ptr<TestClient> connectAs(const RelayProcess& node, const std::string& text) {
    auto client = std::make_unique<TestClient>(node.url());
    client->sendText(text);
    client->sync();
    return client;
  }
  std::unique_ptr<TestClient> receiverOn(const RelayProcess& node, const std::string& id) {
    return connectAs(node, registration("register_receiver", id));
  }
  std::unique_ptr<TestClient> senderOn(const RelayProcess& node, const std::string& id) {
    return connectAs(node, registration("register_sender", id));
  }

  testsupport::NatsServerProcess nats_;
  std::optional<RelayProcess> a_;
  std::optional<RelayProcess> b_;
};

TEST_F(RelayCluster, PhotosCrossNodesByteForByteAndAcksComeBack) {
  auto desktop = receiverOn(*a_, "desk-1");
  auto phone = senderOn(*b_, "desk-1");
  struct Case {
    std::string nonce;
    std::size_t size;
  };
  const Case cases[] = {{"hundred-kib-0001", 100 * 1024}, {"twenty-four-mib1", 24 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nonce);
    const std::string frame = photoFrameWithNonce(c.nonce, c.size);
    // The phone's write goes at the pace the desktop reads.
    auto sending = std::async(std::launch::async, [&] { phone->sendBinary(frame); });
    const auto received = desktop->next();
    sending.get();
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->binary);
    EXPECT_EQ(received->data.size(), frame.size());
    EXPECT_TRUE(received->data == frame);
    desktop->sendText(photoAck(c.nonce));
    EXPECT_EQ(phone->nextText(), photoAck(c.nonce));
  }
  EXPECT_GE(metricValue(a_->port(), "glimmerdock_relay_cluster_remote_frames_total{direction=\"in\"}"),
            2);
}

TEST_F(RelayCluster, AcksFindTheirSenderOnEitherNode) {
  auto desktop = receiverOn(*a_, "desk-2");
  auto far = senderOn(*b_, "desk-2");
  auto near = senderOn(*a_, "desk-2");
  far->sendBinary(photoFrameWithNonce("FFFFFFFFFFFFFFFF", 5000));
  ASSERT_TRUE(desktop->next());
  near->sendBinary(photoFrameWithNonce("NNNNNNNNNNNNNNNN", 5000));
  ASSERT_TRUE(desktop->next());

  // Each hears its own acknowledgement first: nothing of the other's came.
  desktop->sendText(photoAck("NNNNNNNNNNNNNNNN"));
  desktop->sendText(photoAck("FFFFFFFFFFFFFFFF"));
  EXPECT_EQ(far->nextText(), photoAck("FFFFFFFFFFFFFFFF"));
  EXPECT_EQ(near->nextText(), photoAck("NNNNNNNNNNNNNNNN"));

  // A photo_status question crosses like a frame, and its answer comes back.
  far->sendText(R"({"type":"photo_status","nonce":"QQQQQQQQQQQQQQQQ"})");
  EXPECT_EQ(desktop->nextText(), R"({"type":"photo_status","nonce":"QQQQQQQQQQQQQQQQ"})");
  desktop->sendText(photoAck("QQQQQQQQQQQQQQQQ"));
  EXPECT_EQ(far->nextText(), photoAck("QQQQQQQQQQQQQQQQ"));
}

TEST_F(RelayCluster, ReceiverOfflineWhenNoNodeHoldsTheId) {
  auto phone = senderOn(*b_, "nobody-here");
  phone->sendBinary(photoFrameWithNonce("OOOOOOOOOOOOOOOO", 200'000));
  EXPECT_EQ(phone->nextText(), receiverOffline("OOOOOOOOOOOOOOOO"));
  phone->sendText(R"({"type":"photo_status","nonce":"SSSSSSSSSSSSSSSS"})");
  EXPECT_EQ(phone->nextText(), receiverOffline("SSSSSSSSSSSSSSSS"));

  // A desktop that went is no holder any more.
  auto desktop = receiverOn(*a_, "gone-soon");
  desktop->close();
  auto late = senderOn(*b_, "gone-soon");
  bool offline = false;
  for (int i = 0; i < 100 && !offline; ++i) {
    late->sendBinary(photoFrameWithNonce("LLLLLLLLLLLLLLLL", 1000));
    offline = late->nextText() == receiverOffline("LLLLLLLLLLLLLLLL");
  }
  EXPECT_TRUE(offline);
}

TEST_F(RelayCluster, LiveHolderKeepsItsIdAndADeadNodesIdIsTakenAtOnce) {
  // The holder answers pings while it waits for a message in a thread of
  // its own; its wait ends with node A.
  auto holder = receiverOn(*a_, "desk-3");
  auto holderWait = std::async(std::launch::async, [&] { return holder->next(); });
  auto newcomer = std::make_unique<TestClient>(b_->url());
  newcomer->sendText(registration("register_receiver", "desk-3"));
  EXPECT_EQ(newcomer->nextText(), kReceiverTaken);
  EXPECT_EQ(newcomer->waitForEnd().code, websocket::close_code::policy_error);

  // Node A dies with the holder; the next desktop on B takes the ID at its
  // first attempt and gets photos.
  a_->signal(SIGKILL);
  a_->stop();
  a_.reset();
  EXPECT_FALSE(holderWait.get());
  auto successor = receiverOn(*b_, "desk-3");
  auto phone = senderOn(*b_, "desk-3");
  const std::string frame = photoFrameWithNonce("KKKKKKKKKKKKKKKK", 1000);
  phone->sendBinary(frame);
  const auto received = successor->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
}

TEST_F(RelayCluster, OfTwoNewcomersOnTwoNodesExactlyOneWins) {
  for (int round = 0; round < 3; ++round) {
    const std::string id = "desk-race-" + std::to_string(round);
    auto onA = std::make_unique<TestClient>(a_->url());
    auto onB = std::make_unique<TestClient>(b_->url());
    // The loser's connection may end before its pong comes.
    auto registerAndSync = [&id](TestClient& client) {
      client.sendText(registration("register_receiver", id));
      try {
        client.sync();
      } catch (const std::exception&) {
      }
    };
    auto first = std::async(std::launch::async, [&] { registerAndSync(*onA); });
    registerAndSync(*onB);
    first.get();
    const long long heldOnA = metricValue(a_->port(), "glimmerdock_relay_receivers");
    const long long heldOnB = metricValue(b_->port(), "glimmerdock_relay_receivers");
    ASSERT_EQ(heldOnA + heldOnB, 1) << "round " << round;
    TestClient& loser = heldOnA == 1 ? *onB : *onA;
    EXPECT_EQ(loser.nextText(), kReceiverTaken);
    EXPECT_EQ(loser.waitForEnd().code, websocket::close_code::policy_error);
    // The winner holds it: a phone on the loser's node reaches it.
    TestClient& winner = heldOnA == 1 ? *onA : *onB;
    auto phone = senderOn(heldOnA == 1 ? *b_ : *a_, id);
    phone->sendBinary(photoFrameWithNonce("WWWWWWWWWWWWWWWW", 100));
    ASSERT_TRUE(winner.next());
    winner.close();
  }
}

TEST_F(RelayCluster, ANodeWithoutNatsServesLocalRoutesAndRefusesTheRest) {
  auto desktop = receiverOn(*a_, "desk-4");
  auto phone = senderOn(*a_, "desk-4");

  nats_.stop();
  ASSERT_TRUE(waitForHealth(a_->port(), "503"));
  EXPECT_EQ(bodyOf(httpGet(a_->port(), "/healthz")), "nats unreachable\n");
  EXPECT_EQ(metricValue(a_->port(), "glimmerdock_relay_nats_connected"), 0);

  // Both ends here: photos and acknowledgements go on.
  const std::string frame = photoFrameWithNonce("LOCALLOCALLOCAL1", 50'000);
  phone->sendBinary(frame);
  const auto received = desktop->next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, frame);
  desktop->sendText(photoAck("LOCALLOCALLOCAL1"));
  EXPECT_EQ(phone->nextText(), photoAck("LOCALLOCALLOCAL1"));

  // What needs the cluster is refused with a reason.
  auto newcomer = std::make_unique<TestClient>(a_->url());
  newcomer->sendText(registration("register_receiver", "desk-new"));
  const auto refused = newcomer->waitForEnd();
  EXPECT_EQ(refused.code, websocket::close_code::try_again_later);
  EXPECT_NE(std::string(refused.reason.data(), refused.reason.size()).find("relay cluster unavailable"), std::string::npos);
  auto stranger = std::make_unique<TestClient>(b_->url());
  ASSERT_TRUE(waitForHealth(b_->port(), "503"));
  stranger->sendText(registration("register_sender", "desk-4"));
  const auto strangerEnd = stranger->waitForEnd();
  EXPECT_EQ(strangerEnd.code, websocket::close_code::try_again_later);
  EXPECT_NE(std::string(strangerEnd.reason.data(), strangerEnd.reason.size()).find("not on this relay node"), std::string::npos);

  // NATS back: healthy again, and photos cross again.
  nats_.start();
  ASSERT_TRUE(waitForHealth(a_->port(), "200"));
  ASSERT_TRUE(waitForHealth(b_->port(), "200"));
  EXPECT_GE(metricValue(a_->port(), "glimmerdock_relay_nats_reconnects_total"), 1);
  auto farPhone = senderOn(*b_, "desk-4");
  const std::string crossing = photoFrameWithNonce("AGAINAGAINAGAIN1", 70'000);
  farPhone->sendBinary(crossing);
  const auto again = desktop->next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, crossing);
}

}  // namespace
}  // namespace relaytest
