/*
 * Brings up NATS first and then the relay nodes one by one, since each node's arguments carry the
 * NATS URL. A node joins the cluster only after it has printed its own URL.
 */
#include "bench/app/relay_cluster.hpp"

#include <signal.h>

#include <chrono>
#include <exception>

namespace benchapp {

base::Result<std::unique_ptr<RelayCluster>> RelayCluster::start(int otherNodes) {
  std::unique_ptr<RelayCluster> cluster(new RelayCluster());
  try {
    cluster->nats_.start();
    for (int i = 0; i < otherNodes; ++i) {
      // Port 0 lets the system pick a free port, so the address is known only from the line the
      // node prints.
      std::vector<std::string> argv{RELAY_BINARY, "--listen", "127.0.0.1:0"};
      for (std::string& arg : cluster->nodeArgs("bench-other-" + std::to_string(i))) {
        argv.push_back(std::move(arg));
      }
      auto node = std::make_unique<testsupport::Subprocess>(
          testsupport::Subprocess::Options{std::move(argv), {}, false});
      auto url = node->readLine(std::chrono::seconds(10));
      if (!url) return base::fail("glimmerdock-relay node printed no URL: " + node->stderrText());
      cluster->urls_.push_back(*url);
      cluster->nodes_.push_back(std::move(node));
    }
  } catch (const std::exception& e) {
    // Returning here destroys the half-built cluster, and its destructor signals the nodes already
    // stored.
    return base::fail(e.what());
  }
  return cluster;
}

RelayCluster::~RelayCluster() {
  for (auto& node : nodes_) node->signalAndWait(SIGTERM);
  nodes_.clear();
  nats_.stop();
}

std::vector<std::string> RelayCluster::nodeArgs(const std::string& nodeID) const {
  return {"--nats", nats_.url(), "--node-id", nodeID};
}

}  // namespace benchapp
