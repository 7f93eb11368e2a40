/*
 * Checks who ends up holding a receiver ID when several nodes claim it through a real NATS server.
 * Each test starts its own server, joins nodes to it and compares claim outcomes with what each
 * node's registry and challenge hook saw. The cases go from a free ID through live, dead and
 * crashed holders to simultaneous claims and a server outage. Nodes are locals of the test body,
 * so they are destroyed before the fixture's server.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "tests/relaycluster/cluster_node.hpp"
#include "tests/support/nats_server_process.hpp"

namespace clustertest {
namespace {

class HolderRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { nats.start(); }
  // Returns once the link is healthy, so a claim made right after does not race the connection.
  // EXPECT is used because ASSERT needs a function that returns void.
  std::unique_ptr<ClusterNode> node(const std::string& id) {
    auto made = std::make_unique<ClusterNode>(id, std::vector<std::string>{nats.url()});
    EXPECT_TRUE(made->waitFor([&] { return made->link->healthy(); }));
    return made;
  }
  testsupport::NatsServerProcess nats;
};

TEST_F(HolderRegistryTest, ClaimOnAnEmptyClusterIsHeldHere) {
  auto a = node("node-a");
  ClaimResult result = a->claim("r1");
  EXPECT_EQ(result.outcome, ClaimOutcome::kClaimed) << result.error;
  EXPECT_TRUE(a->call([&] { return a->registry->holds("r1"); }));
  // Released, it can be claimed elsewhere without asking anyone.
  ASSERT_TRUE(a->release("r1"));
  auto b = node("node-b");
  EXPECT_EQ(b->claim("r1").outcome, ClaimOutcome::kClaimed);
  EXPECT_EQ(a->call([&] { return a->challenges; }), 0);
}

TEST_F(HolderRegistryTest, ALiveHolderOnAnotherNodeKeepsTheId) {
  auto a = node("node-a");
  auto b = node("node-b");
  ASSERT_EQ(a->claim("r1").outcome, ClaimOutcome::kClaimed);

  ClaimResult result = b->claim("r1");
  EXPECT_EQ(result.outcome, ClaimOutcome::kTaken);
  EXPECT_EQ(result.holderNode, "node-a");
  // The claim on node A put r1 in its `live` set, so its hook answered true, and one challenge was
  // enough to settle the matter.
  EXPECT_EQ(a->call([&] { return a->challenges; }), 1);
}

TEST_F(HolderRegistryTest, AHolderThatIsNotAliveIsReplaced) {
  auto a = node("node-a");
  auto b = node("node-b");
  ASSERT_EQ(a->claim("r1").outcome, ClaimOutcome::kClaimed);
  // Only the hook's answer changes here. The registry on node A is not told, so it is the
  // challenge from node B's claim that brings the loss to light.
  a->call([&] { return a->live.erase("r1"); });  // its connection stopped answering

  EXPECT_EQ(b->claim("r1").outcome, ClaimOutcome::kClaimed);
  EXPECT_FALSE(a->call([&] { return a->registry->holds("r1"); }));
  // The old holder's late release does not touch the new holder's key.
  EXPECT_FALSE(a->release("r1"));
  auto c = node("node-c");
  // Node B's own claim put r1 in its `live` set, so it defends the ID against node C and is named
  // as the holder.
  EXPECT_EQ(c->claim("r1").holderNode, "node-b");
}

TEST_F(HolderRegistryTest, AGoneNodesIdsAreTakenOverAtOnce) {
  auto a = node("node-a");
  auto b = node("node-b");
  for (const char* id : {"r1", "r2", "r3"}) ASSERT_EQ(a->claim(id).outcome, ClaimOutcome::kClaimed);
  a->crash();  // no release: its keys and its heartbeat stay in the buckets

  auto started = std::chrono::steady_clock::now();
  for (const char* id : {"r1", "r2", "r3"}) {
    ClaimResult result = b->claim(id);
    EXPECT_EQ(result.outcome, ClaimOutcome::kClaimed) << id << ": " << result.error;
  }
  // Taken over through NATS's no-responders answer, not by waiting out the
  // gone node's heartbeat lease.
  EXPECT_LT(std::chrono::steady_clock::now() - started, RegistryOptions{}.heartbeatLease);
}

TEST_F(HolderRegistryTest, OfTwoNodesClaimingAtOnceExactlyOneWins) {
  auto a = node("node-a");
  auto b = node("node-b");
  for (int i = 0; i < 8; ++i) {
    std::string id = "race" + std::to_string(i);
    // Both claims are posted before either result is waited for, so they overlap. A fresh ID each
    // round, race0 to race7, keeps earlier winners out of it.
    auto fromA = a->claimAsync(id);
    auto fromB = b->claimAsync(id);
    ClaimResult ra = fromA.get();
    ClaimResult rb = fromB.get();
    int winners = (ra.outcome == ClaimOutcome::kClaimed) + (rb.outcome == ClaimOutcome::kClaimed);
    EXPECT_EQ(winners, 1) << id << ": " << ra.error << " / " << rb.error;
    // If A won, the loser is B's result, otherwise A's. The loser must hear kTaken, since
    // kUnavailable would mean its claim was never decided.
    const ClaimResult& loser = ra.outcome == ClaimOutcome::kClaimed ? rb : ra;
    EXPECT_EQ(loser.outcome, ClaimOutcome::kTaken) << id;
  }
}

struct OutageCase {
  const char* name;
  bool emptyStore;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const OutageCase& outage, std::ostream* out) { *out << outage.name; }

class HolderRegistryOutage : public HolderRegistryTest,
                             public ::testing::WithParamInterface<OutageCase> {};

TEST_P(HolderRegistryOutage, HoldersAreReassertedWhenNatsReturns) {
  auto a = node("node-a");
  auto b = node("node-b");
  for (const char* id : {"r1", "r2"}) ASSERT_EQ(a->claim(id).outcome, ClaimOutcome::kClaimed);
  ASSERT_EQ(b->claim("r3").outcome, ClaimOutcome::kClaimed);

  nats.stop();
  ASSERT_TRUE(a->waitFor([&] { return !a->link->healthy(); }));
  ASSERT_TRUE(b->waitFor([&] { return !b->link->healthy(); }));
  EXPECT_EQ(a->claim("r9").outcome, ClaimOutcome::kUnavailable);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  if (GetParam().emptyStore) nats.emptyStore();
  nats.start();

  // Both nodes must have reasserted before the claims below. With an emptied store, an earlier
  // claim could find no key for r1 and win it.
  ASSERT_TRUE(a->waitFor([&] { return a->registry->reassertions() >= 1; }));
  ASSERT_TRUE(b->waitFor([&] { return b->registry->reassertions() >= 1; }));
  for (const char* id : {"r1", "r2"}) {
    ClaimResult result = b->claim(id);
    EXPECT_EQ(result.outcome, ClaimOutcome::kTaken) << id << ": " << result.error;
    EXPECT_EQ(result.holderNode, "node-a");
  }
  EXPECT_EQ(a->claim("r3").holderNode, "node-b");
  EXPECT_TRUE(a->call([&] { return a->lost.empty(); }));
  EXPECT_TRUE(b->call([&] { return b->lost.empty(); }));
}

// The last argument names each case after its store, giving test names that end in /KeptStore and
// /EmptiedStore instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Stores, HolderRegistryOutage,
                         ::testing::Values(OutageCase{"KeptStore", false}, OutageCase{"EmptiedStore", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clustertest
