#pragma once

// A real nats-server and relay nodes joined through it, for end-to-end
// measures across nodes: the node the desktop uses is the headless rig's own
// relay, started with nodeArgs(); the others start here.

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "tests/support/nats_server_process.hpp"
#include "tests/support/subprocess.hpp"

namespace benchapp {

class RelayCluster {
 public:
  // Starts NATS and `otherNodes` relay nodes on loopback.
  static base::Result<std::unique_ptr<RelayCluster>> start(int otherNodes);
  // Stops the nodes started here, then NATS. A node started with nodeArgs()
  // elsewhere must be stopped first.
  ~RelayCluster();
  RelayCluster(const RelayCluster&) = delete;
  RelayCluster& operator=(const RelayCluster&) = delete;

  // The arguments that make a relay a node of this cluster named `nodeID`.
  std::vector<std::string> nodeArgs(const std::string& nodeID) const;
  // The WebSocket URLs of the nodes started here.
  const std::vector<std::string>& otherNodeURLs() const { return urls_; }

 private:
  RelayCluster() = default;

  testsupport::NatsServerProcess nats_;
  std::vector<std::unique_ptr<testsupport::Subprocess>> nodes_;
  std::vector<std::string> urls_;
};

}  // namespace benchapp
