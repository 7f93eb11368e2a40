#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/loopback_ports.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace testsupport {

// A real nats-server with JetStream on a free loopback port and a store
// folder of its own; it can be stopped, killed and started again on the same
// port and store (or an emptied one), as an outage of NATS looks to its
// clients.
class NatsServerProcess {
 public:
  NatsServerProcess();  // picks the port and the store folder; not started
  ~NatsServerProcess();

  // Starts the server and waits until it accepts connections.
  void start();
  void stop();  // SIGTERM, and waits
  void kill();  // SIGKILL, and waits
  void emptyStore();
  bool running() const { return process_ != nullptr; }
  // The server's process ID while it runs, else 0.
  pid_t pid() const { return process_ ? process_->pid() : 0; }
  int port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  TempDir store_;
  std::unique_ptr<Subprocess> process_;
};


}  // namespace testsupport
