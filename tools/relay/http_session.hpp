#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include "tools/relay/lean_tls_stream.hpp"
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/relay/connection.hpp"
#include "tools/relay/http_connections.hpp"
#include "tools/relay/http_policy.hpp"
#include "tools/relay/limits.hpp"
#include "tools/relay/peer.hpp"
#include "tools/relay/site.hpp"
#include "tools/relay/upgrade.hpp"

namespace relay {

class Hub;

// One connection in its HTTP phase: requests are answered from the site
// until one asks for a WebSocket upgrade; then the stream and the request
// go to a WebSocket session, and this object is gone. A request head is
// read piece by piece into a buffer charged to the budget and handed to the
// parser, which reads no body.
//
// Plain and TLS connections are two classes of this template, as in Beast's
// advanced_server_flex: `derived()` gives the stream, the TLS handshake
// (nothing for plain) and the hand-over. Runs on the routing strand, the
// executor of the socket it is given; a TLS stream's own work runs on the
// connection's strand and completes back here.
template <class Derived>
class HttpSession : public OpenConnection {
 public:
  HttpSession(Hub& hub, Limits limits, const Site& site, HttpPolicy http, Peer peer);

  void start();
  // The client a trusted proxy's PROXY header named: the connection counts
  // and logs as that client's. Before start().
  void setProxiedClient(const boost::asio::ip::address& address, std::uint16_t port) {
    peer_.proxiedFor(address, port);
  }
  const char* metricsRole() const override { return "http"; }
  void shutDown() override;

 protected:
  Derived& derived() { return static_cast<Derived&>(*this); }

  // The first request, once the stream is ready: its head is due
  // kRequestHeadTimeout after the connection (or its TLS handshake) began.
  void readRequest();
  bool ended() const { return ended_; }
  void touch() { slot_.touch(); }
  void end(std::string_view reason);

  // What goes with the stream on an upgrade.
  Upgrade handOver();

 private:
  void enterHttpPhase();
  void newRequest();
  void waitForRequest();
  void readHead();
  void onHeadBytes(boost::beast::error_code ec, std::size_t bytes);
  void parseHead();
  void onRequest();
  bool admitProxied();
  void answerRequest(HttpAnswer answer);
  void onAnswered(bool keepAlive, boost::beast::error_code ec, std::size_t bytes);
  void drop(std::string_view reason, DropReason counted);

  Hub& hub_;
  Limits limits_;
  const Site& site_;
  HttpPolicy http_;
  Peer peer_;
  HttpConnections::Slot slot_;
  // The request being read, and what has come of it and of the next.
  boost::beast::flat_buffer buffer_{kRequestHeadMax};
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> request_;
  bool headStarted_ = false;  // bytes of the next request head have come
  bool ended_ = false;
  std::string endReason_;
};

class PlainHttpSession final : public HttpSession<PlainHttpSession>,
                               public std::enable_shared_from_this<PlainHttpSession> {
 public:
  // `counted`: the listener has admitted the peer's address to the hub.
  PlainHttpSession(boost::asio::ip::tcp::socket socket, Hub& hub, Limits limits, const Site& site,
                   HttpPolicy http, bool counted);

  boost::beast::tcp_stream& stream() { return stream_; }
  void handshake() { readRequest(); }
  void upgrade();

 private:
  boost::beast::tcp_stream stream_;
};

class TlsHttpSession final : public HttpSession<TlsHttpSession>,
                             public std::enable_shared_from_this<TlsHttpSession> {
 public:
  TlsHttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls,
                 Hub& hub, Limits limits, const Site& site, HttpPolicy http, bool counted);

  LeanTlsStream& stream() { return stream_; }
  void handshake();
  void upgrade();

 private:
  void onHandshake(boost::beast::error_code ec);

  // The context this connection started with; a reload makes a new one.
  std::shared_ptr<boost::asio::ssl::context> tls_;
  LeanTlsStream stream_;
};

}  // namespace relay
