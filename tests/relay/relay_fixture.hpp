#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/relay/relay_cluster.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/test_client.hpp"

namespace relaytest {

// A fresh relay per test; at the end it must stop cleanly on SIGTERM, which
// under the sanitizers also means it had no memory error and no leak.
//
// With GLIMMERDOCK_RELAY_CLUSTER=N the relay is N nodes of one cluster
// instead, each run with relayArgs(): connect() gives each new client the
// next node in turn, so a receiver and the sender after it are on different
// nodes; relay_ is node 0, and every node must stop cleanly.
class RelayFixture : public ::testing::Test {
 protected:
  virtual std::vector<std::string> relayArgs() const { return {}; }

  void SetUp() override {
    if (const std::size_t nodes = clusterSizeFromEnvironment(); nodes > 0) {
      cluster_.emplace(nodes, relayArgs());
      relay_ = &cluster_->node(0);
    } else {
      single_.emplace(relayArgs());
      relay_ = &*single_;
    }
  }
  void TearDown() override {
    if (single_) {
      EXPECT_EQ(single_->stop(), 0) << "the relay did not exit cleanly";
    }
    if (!cluster_) return;
    const std::vector<int> statuses = cluster_->stop();
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      EXPECT_EQ(statuses[i], 0) << "relay node-" << i << " did not exit cleanly";
    }
  }

  bool clustered() const { return cluster_.has_value(); }

  // The relay the next client talks to: relay_, or the next node in turn.
  RelayProcess& nextNode() {
    if (!cluster_) return *relay_;
    return cluster_->node(nextNode_++ % cluster_->size());
  }

  // A counter or gauge of the relay: on a cluster, the sum over its nodes
  // (-1 when a node does not have it).
  long long metric(const std::string& series) {
    if (!cluster_) return metricValue(relay_->port(), series);
    long long total = 0;
    for (std::size_t i = 0; i < cluster_->size(); ++i) {
      const long long value = metricValue(cluster_->node(i).port(), series);
      if (value < 0) return -1;
      total += value;
    }
    return total;
  }
  // Polls metric(series) until it has `value`, as waitForMetric does; false
  // when it never does.
  bool waitForMetricTotal(const std::string& series, long long value) {
    for (int i = 0; i < 3000; ++i) {
      if (metric(series) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<TestClient> connect() { return std::make_unique<TestClient>(nextNode().url()); }

  // A connection that has sent `registration` and knows the relay took it.
  std::unique_ptr<TestClient> connectAs(const std::string& registration) {
    auto client = connect();
    client->sendText(registration);
    client->sync();
    return client;
  }
  std::unique_ptr<TestClient> receiver(const std::string& id) {
    return connectAs(R"({"type":"register_receiver","receiverId":")" + id + R"("})");
  }
  std::unique_ptr<TestClient> sender(const std::string& id) {
    return connectAs(R"({"type":"register_sender","receiverId":")" + id + R"("})");
  }
  std::unique_ptr<TestClient> pairingDesktop(const std::string& room) {
    return connectAs(R"({"type":"register_pairing","room":")" + room + R"("})");
  }
  std::unique_ptr<TestClient> pairingPhone(const std::string& room) {
    return connectAs(R"({"type":"join_pairing","room":")" + room + R"("})");
  }

  RelayProcess* relay_ = nullptr;

 private:
  std::optional<RelayProcess> single_;
  std::optional<LocalRelayCluster> cluster_;
  std::size_t nextNode_ = 0;
};

inline const std::string kPeerJoined = R"({"type":"peer_joined"})";
inline const std::string kPeerLeft = R"({"type":"peer_left"})";

}  // namespace relaytest
