/*
 * Runs a nats-server child process on a port chosen once at construction, so that stopping or
 * killing it and calling start again brings it back at the same address with the same JetStream
 * folder.
 */
#include "tests/support/nats_server_process.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace testsupport {

NatsServerProcess::NatsServerProcess() : port_(freeLoopbackPort()) {}

NatsServerProcess::~NatsServerProcess() {
  if (process_) kill();
}

void NatsServerProcess::start() {
  if (process_) return;
  process_ = std::make_unique<Subprocess>(Subprocess::Options{
      {"nats-server", "-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd",
       (store_.path() / "jetstream").string()},
      {},
      false});
  // Up to 500 tries 20 ms apart, so about ten seconds before giving up.
  for (int i = 0; i < 500; ++i) {
    if (acceptsOnLoopback(static_cast<std::uint16_t>(port_))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("nats-server did not start: " + process_->stderrText());
}

void NatsServerProcess::stop() {
  if (!process_) return;
  process_->signalAndWait(SIGTERM);
  process_.reset();
}

void NatsServerProcess::kill() {
  if (!process_) return;
  process_->signalAndWait(SIGKILL);
  process_.reset();
}

void NatsServerProcess::emptyStore() {
  // start passes the same path again, so the next run begins with no streams.
  std::filesystem::remove_all(store_.path() / "jetstream");
}

}  // namespace testsupport
