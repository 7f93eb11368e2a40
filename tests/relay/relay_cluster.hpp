#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tests/relay/relay_process.hpp"
#include "tests/support/nats_server_process.hpp"

namespace relaytest {

// How many nodes GLIMMERDOCK_RELAY_CLUSTER asks the relay tests to run
// against; 0 when it is unset or empty, which means one relay on its own.
// Throws on anything but a whole number from 1 up.
std::size_t clusterSizeFromEnvironment();

// Relay processes joined as the nodes of one cluster through a nats-server
// of their own (JetStream, a temporary store, a free loopback port). Each
// node runs with `args` and --nats, under the name node-0, node-1, ...; the
// constructor returns once every node reports itself healthy.
class LocalRelayCluster {
 public:
  LocalRelayCluster(std::size_t size, const std::vector<std::string>& args);
  LocalRelayCluster(const LocalRelayCluster&) = delete;
  LocalRelayCluster& operator=(const LocalRelayCluster&) = delete;

  std::size_t size() const { return nodes_.size(); }
  RelayProcess& node(std::size_t index) { return *nodes_.at(index); }

  // Stops every node as RelayProcess::stop does, NATS still up; the exit
  // status of each, in node order.
  std::vector<int> stop();

 private:
  // Declared first so that it goes last: nodes stop while NATS is there.
  testsupport::NatsServerProcess nats_;
  std::vector<std::unique_ptr<RelayProcess>> nodes_;
};

}  // namespace relaytest
