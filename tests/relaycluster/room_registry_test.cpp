/*
 * Checks that a room created on one node can be found from the others for as long as its node
 * lives. Tests create, look up and close rooms through blocking calls on two nodes that share one
 * NATS server. They cover a second create, a late close, a crashed owner and a server that returns
 * with an empty store.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/relaycluster/cluster_node.hpp"
#include "tests/support/nats_server_process.hpp"

namespace clustertest {
namespace {

// Polls `condition` from the test's thread until it holds or 30 s pass.
bool eventually(const std::function<bool()>& condition) {
  // Unlike waitFor, the condition runs on the calling thread. It has to, because lookupRoom blocks
  // until the node's executor answers and would deadlock if called from that executor.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

class RoomRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { nats.start(); }
  std::unique_ptr<ClusterNode> node(const std::string& id) {
    // A short lease, so that a gone node's heartbeat runs out within the test.
    RegistryOptions options;
    // With a beat every second, a lease of 4 s spans about four beats. It also runs out well
    // within the 30 s that eventually() allows.
    options.heartbeatLease = std::chrono::seconds(4);
    options.heartbeatEvery = std::chrono::seconds(1);
    auto made = std::make_unique<ClusterNode>(id, std::vector<std::string>{nats.url()}, ChannelOptions{},
                                              ChannelHandlers{}, options);
    EXPECT_TRUE(made->waitFor([&] { return made->link->healthy(); }));
    return made;
  }
  testsupport::NatsServerProcess nats;
};

TEST_F(RoomRegistryTest, ADesktopsRoomIsFoundFromAnotherNode) {
  auto a = node("node-a");
  auto b = node("node-b");
  ClaimResult created = a->createRoom("room1");
  ASSERT_EQ(created.outcome, ClaimOutcome::kClaimed) << created.error;
  EXPECT_TRUE(a->call([&] { return a->rooms->holds("room1"); }));

  EXPECT_EQ(b->lookupRoom("room1"), std::optional<std::string>("node-a"));
  EXPECT_EQ(a->lookupRoom("room1"), std::optional<std::string>("node-a"));
  EXPECT_EQ(b->lookupRoom("room2"), std::nullopt);
}

TEST_F(RoomRegistryTest, ASecondCreateOfALiveRoomFails) {
  auto a = node("node-a");
  auto b = node("node-b");
  ASSERT_EQ(a->createRoom("room1").outcome, ClaimOutcome::kClaimed);

  struct Case {
    ClusterNode* from;
  };
  // The second create comes from the other node and then from the owner itself. Even the owner
  // gets kTaken, with its own ID as the holder.
  for (Case c : {Case{b.get()}, Case{a.get()}}) {
    ClaimResult again = c.from->createRoom("room1");
    EXPECT_EQ(again.outcome, ClaimOutcome::kTaken) << c.from->id();
    EXPECT_EQ(again.holderNode, "node-a") << c.from->id();
  }
  EXPECT_FALSE(b->call([&] { return b->rooms->holds("room1"); }));
  EXPECT_EQ(b->lookupRoom("room1"), std::optional<std::string>("node-a"));
}

TEST_F(RoomRegistryTest, AClosedRoomIsAbsent) {
  auto a = node("node-a");
  auto b = node("node-b");
  ASSERT_EQ(a->createRoom("room1").outcome, ClaimOutcome::kClaimed);
  ASSERT_TRUE(a->closeRoom("room1"));

  EXPECT_EQ(b->lookupRoom("room1"), std::nullopt);
  // The name is free again; a late second close from A does not touch B's room.
  EXPECT_EQ(b->createRoom("room1").outcome, ClaimOutcome::kClaimed);
  // The close fails because the room now belongs to B, and the lookup after it shows that B's
  // entry is still there.
  EXPECT_FALSE(a->closeRoom("room1"));
  EXPECT_EQ(a->lookupRoom("room1"), std::optional<std::string>("node-b"));
}

TEST_F(RoomRegistryTest, AGoneNodesRoomIsAbsent) {
  auto a = node("node-a");
  auto b = node("node-b");
  ASSERT_EQ(a->createRoom("room1").outcome, ClaimOutcome::kClaimed);
  ASSERT_EQ(b->lookupRoom("room1"), std::optional<std::string>("node-a"));
  a->crash();  // no close: its room key stays, its heartbeat runs out

  // Polled because the room stays visible until A's last heartbeat expires. Once the lookup comes
  // back empty, the name must also be free to create.
  EXPECT_TRUE(eventually([&] { return b->lookupRoom("room1") == std::nullopt; }));
  ClaimResult taken = b->createRoom("room1");
  EXPECT_EQ(taken.outcome, ClaimOutcome::kClaimed) << taken.error;
}

TEST_F(RoomRegistryTest, RoomsAreWrittenAgainWhenNatsReturnsWithAnEmptiedStore) {
  auto a = node("node-a");
  auto b = node("node-b");
  ASSERT_EQ(a->createRoom("room1").outcome, ClaimOutcome::kClaimed);

  nats.stop();
  ASSERT_TRUE(a->waitFor([&] { return !a->link->healthy(); }));
  // The store is emptied while the server is down, so nothing of room1 survives there. What B
  // finds later must have been written again by A.
  nats.emptyStore();
  nats.start();

  ASSERT_TRUE(a->waitFor([&] { return a->rooms->reassertions() >= 1; }));
  // Found once A's heartbeat is written again too.
  EXPECT_TRUE(eventually([&] { return b->lookupRoom("room1") == std::optional<std::string>("node-a"); }));
  EXPECT_EQ(b->createRoom("room1").outcome, ClaimOutcome::kTaken);
  EXPECT_TRUE(a->call([&] { return a->rooms->holds("room1"); }));
}

}  // namespace
}  // namespace clustertest
