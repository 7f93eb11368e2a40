#include "tests/relayclient/loopback_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdexcept>

#include <sys/socket.h>
#include <unistd.h>

namespace relaytest {

void Signal::raise() {
  {
    std::lock_guard lock(mu);
    isRaised = true;
  }
  changed.notify_all();
}

bool Signal::raised() const {
  std::lock_guard lock(mu);
  return isRaised;
}

bool Signal::wait() const {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, std::chrono::minutes(1), [this] { return isRaised; });
}

bool eventually(const std::function<bool()>& condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

LoopbackServer::LoopbackServer(Handler handle, bool narrow)
    : handle_(std::move(handle)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Accepted sockets take both from the listening one, and the window and
  // segment size they offer from the first packet on follow them.
  if (narrow) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(2048));
    const int segment = 536;
    if (::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment,
                     sizeof segment) != 0) {
      throw std::runtime_error("setsockopt TCP_MAXSEG failed");
    }
  }
  port_ = acceptor_.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    auto connection = std::make_unique<Connection>(io_);
    boost::system::error_code ec;
    acceptor_.accept(connection->socket, ec);
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (ec) continue;
    Connection& accepted = connections_.emplace_back(io_);
    accepted.socket = std::move(connection->socket);
    accepted.thread = std::thread([this, &accepted] {
      try {
        handle_(accepted.socket);
      } catch (const std::exception&) {
        // The client went away, or the test is over.
      }
      std::lock_guard lock(mu_);
      boost::system::error_code ignored;
      accepted.socket.close(ignored);
      accepted.finished = true;
    });
  }
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Wake the blocking accept with a connection of our own.
  try {
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  } catch (const std::exception&) {
  }
  acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    for (Connection& connection : connections_) {
      if (!connection.finished) ::shutdown(connection.socket.native_handle(), SHUT_RDWR);
    }
  }
  for (Connection& connection : connections_) connection.thread.join();
}

std::string LoopbackServer::url(std::string_view scheme, std::string_view host,
                                std::string_view target) const {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_) +
         std::string(target);
}

int LoopbackServer::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(connections_.size());
}

std::string text(const beast::flat_buffer& buffer) {
  return beast::buffers_to_string(buffer.data());
}

ssl::context serverTls(const testsupport::TestCertificates::Server& server) {
  ssl::context context(ssl::context::tls_server);
  context.use_certificate_chain_file(server.certFile);
  context.use_private_key_file(server.keyFile, ssl::context::pem);
  return context;
}

}  // namespace relaytest
