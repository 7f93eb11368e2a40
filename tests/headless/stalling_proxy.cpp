/*
 * Forwards bytes between clients and a loopback server with blocking sockets: one thread accepts,
 * and each link has two more, one per direction. The forwarding threads check the link's stalled
 * flag between reading and writing, so a stall holds data back while both sockets stay open.
 * Shutdown has to wake threads blocked in accept, read, write or the condition wait before it can
 * join them.
 */
#include "tests/headless/stalling_proxy.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

namespace headlesstest {

namespace asio = boost::asio;

namespace {

asio::ip::address loopback() { return asio::ip::make_address("127.0.0.1"); }

}  // namespace

// Port 0 lets the system choose a free port, which is read back for port().
StallingProxy::StallingProxy(std::uint16_t upstreamPort)
    : upstreamPort_(upstreamPort), acceptor_(io_, tcp::endpoint(loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  // Started in the body and not in the initialiser list, because the thread uses mu_, stopping_
  // and links_, which are declared after acceptThread_ and so constructed later.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void StallingProxy::acceptLoop() {
  for (;;) {
    tcp::socket client(io_);
    boost::system::error_code ec;
    acceptor_.accept(client, ec);
    std::lock_guard lock(mu_);
    // Checked before the error, so that the destructor's own wake-up connection ends the loop and
    // does not become a link.
    if (stopping_) return;
    if (ec) continue;
    // The threads keep references to their link, so links_ must be a container that never moves
    // its elements, as std::list is.
    Link& link = links_.emplace_back(io_);
    link.client = std::move(client);
    // Connecting to loopback does not wait on anything, so under the lock.
    link.server.connect(tcp::endpoint(loopback(), upstreamPort_), ec);
    if (ec) {
      link.client.close(ec);
      continue;
    }
    link.toServer = std::thread([this, &link] { forward(link, link.client, link.server); });
    link.toClient = std::thread([this, &link] { forward(link, link.server, link.client); });
  }
}

void StallingProxy::forward(Link& link, tcp::socket& from, tcp::socket& to) {
  char chunk[16384];
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = from.read_some(asio::buffer(chunk), ec);
    if (ec) {
      // One side hung up: pass that on, unless the link is stalled.
      std::lock_guard lock(mu_);
      // Closes only the sending half, so data still on its way in the other direction gets
      // through.
      if (!link.stalled && !stopping_) ::shutdown(to.native_handle(), SHUT_WR);
      return;
    }
    {
      std::unique_lock lock(mu_);
      // Nothing clears stalled, so a chunk caught here is held until the destructor runs. The lock
      // is dropped before the write, so a slow receiver cannot block stall().
      released_.wait(lock, [&] { return !link.stalled || stopping_; });
      if (stopping_) return;
    }
    asio::write(to, asio::buffer(chunk, n), ec);
    if (ec) return;
  }
}

void StallingProxy::stall() {
  std::lock_guard lock(mu_);
  for (Link& link : links_) link.stalled = true;
}

StallingProxy::~StallingProxy() {
  {
    // The accept loop holds the same lock from its check of stopping_ until a link's threads are
    // started, so no link can slip in after this pass over the list.
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes every blocked read and write.
    for (Link& link : links_) {
      ::shutdown(link.client.native_handle(), SHUT_RDWR);
      ::shutdown(link.server.native_handle(), SHUT_RDWR);
    }
  }
  released_.notify_all();
  // Wakes the blocking accept with a connection of our own.
  try {
    asio::io_context io;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(loopback(), port_));
  } catch (const std::exception&) {
  }
  // Joined first: after this links_ can no longer grow and is walked without the lock. Links whose
  // server connection failed have no threads, hence the joinable() checks.
  acceptThread_.join();
  for (Link& link : links_) {
    if (link.toServer.joinable()) link.toServer.join();
    if (link.toClient.joinable()) link.toClient.join();
  }
}

}  // namespace headlesstest
