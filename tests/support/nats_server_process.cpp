#include "tests/support/nats_server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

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
  for (int i = 0; i < 500; ++i) {
    if (accepts(port_)) return;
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
  std::filesystem::remove_all(store_.path() / "jetstream");
}

}  // namespace testsupport
