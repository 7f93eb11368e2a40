/*
 * Checks the link's state as a server comes up, dies and returns. Each test polls both the link's
 * current health and the `states` list, which keeps transitions that a look at the current state
 * could miss.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/relaycluster/cluster_node.hpp"
#include "tests/support/nats_server_process.hpp"

namespace clustertest {
namespace {

TEST(NatsLink, StartsWhileNatsIsDownAndJoinsWhenItComesUp) {
  testsupport::NatsServerProcess nats;
  // The server object exists but is not started, so the node is built with a URL nobody answers on
  // yet; its constructor must still succeed.
  ClusterNode node("node-a", {nats.url()});
  EXPECT_FALSE(node.link->healthy());
  EXPECT_EQ(node.link->state(), LinkState::kConnecting);

  nats.start();
  ASSERT_TRUE(node.waitFor([&] { return node.link->healthy(); }));
  ASSERT_TRUE(node.waitFor([&] {
    return std::ranges::find(node.states, LinkState::kConnected) != node.states.end();
  }));
  EXPECT_EQ(node.link->counters().state, LinkState::kConnected);
  // Its registry joined too: a claim goes through.
  EXPECT_EQ(node.claim("receiver1").outcome, ClaimOutcome::kClaimed);
  EXPECT_GT(node.link->counters().messagesOut, 0u);
}

TEST(NatsLink, ReportsTheLossAndTheReconnection) {
  testsupport::NatsServerProcess nats;
  nats.start();
  ClusterNode node("node-a", {nats.url()});
  ASSERT_TRUE(node.waitFor([&] { return node.link->healthy(); }));

  nats.kill();
  ASSERT_TRUE(node.waitFor([&] { return !node.link->healthy(); }));
  ASSERT_TRUE(node.waitFor([&] {
    return std::ranges::find(node.states, LinkState::kDisconnected) != node.states.end();
  }));
  nats.start();
  ASSERT_TRUE(node.waitFor([&] {
    return std::ranges::find(node.states, LinkState::kReconnected) != node.states.end();
  }));
  EXPECT_TRUE(node.link->healthy());
  // The first connection is not counted: one loss and one return give exactly 1.
  EXPECT_EQ(node.link->counters().reconnects, 1u);
}

}  // namespace
}  // namespace clustertest
