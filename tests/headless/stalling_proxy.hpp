#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace headlesstest {

// A TCP proxy on 127.0.0.1 in front of a server on loopback. stall() makes
// every connection open at that moment stop forwarding, both ways, without
// closing it: what a NAT or proxy that silently dropped its state, or a
// network that changed under a sleeping laptop, looks like to both ends.
// Connections made afterwards are forwarded as usual.
class StallingProxy {
 public:
  explicit StallingProxy(std::uint16_t upstreamPort);
  ~StallingProxy();
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  std::uint16_t port() const { return port_; }
  void stall();

 private:
  using tcp = boost::asio::ip::tcp;
  struct Link {
    explicit Link(boost::asio::io_context& io) : client(io), server(io) {}
    tcp::socket client;
    tcp::socket server;
    bool stalled = false;
    std::thread toServer;
    std::thread toClient;
  };
  void acceptLoop();
  // Copies from one side to the other until either ends, holding back
  // whatever it has read once the link is stalled.
  void forward(Link& link, tcp::socket& from, tcp::socket& to);

  std::uint16_t upstreamPort_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex mu_;  // guards stopping_, links_ and each link's stalled
  std::condition_variable released_;
  bool stopping_ = false;
  std::list<Link> links_;
};

}  // namespace headlesstest
