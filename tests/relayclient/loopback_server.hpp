#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/test_certificates.hpp"

// Purpose-built relay stand-ins for the relay client's tests: plain blocking
// Asio/Beast code on loopback, one thread per accepted connection, so that a
// test can stage exactly the fault it is about.
namespace relaytest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Without deflate support, which no stand-in negotiates and which would be
// compiled along with every read and write.
using ServerWebSocket = websocket::stream<tcp::socket&, false>;
using TlsServerWebSocket = websocket::stream<ssl::stream<tcp::socket&>, false>;

// A one-way flag that threads wait for. A wait gives up after a minute so a
// failing test ends instead of hanging.
class Signal {
 public:
  void raise();
  bool raised() const;
  bool wait() const;

 private:
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool isRaised = false;
};

// Waits until `condition` holds, checking every few milliseconds; false when
// it has not held within a minute.
bool eventually(const std::function<bool()>& condition);

// A TCP server on 127.0.0.1 with a free port. Each connection runs `handle`
// on a thread of its own; exceptions from it end that connection quietly.
// The destructor shuts every open connection down and waits for the handlers.
class LoopbackServer {
 public:
  using Handler = std::function<void(tcp::socket&)>;
  // With `narrow`, accepted connections have a small receive buffer and
  // small segments, and so does the peer's send buffer, whose size Linux
  // derives from the segment size: what a handler leaves unread soon fills
  // the peer's way to it, as with a relay that stalls its reads.
  explicit LoopbackServer(Handler handle, bool narrow = false);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT/" and the like.
  std::string url(std::string_view scheme = "ws", std::string_view host = "127.0.0.1",
                  std::string_view target = "/") const;
  int connections() const;

 private:
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    bool finished = false;
    std::thread thread;
  };
  void acceptLoop();

  Handler handle_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;  // guards stopping_ and connections_
  bool stopping_ = false;
  std::list<Connection> connections_;
};

// Text of a received message.
std::string text(const beast::flat_buffer& buffer);

// A server-side TLS context presenting `server`'s certificate.
ssl::context serverTls(const testsupport::TestCertificates::Server& server);

}  // namespace relaytest
