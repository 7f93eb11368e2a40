#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include "tools/relay/lean_tls_stream.hpp"
#include <memory>
#include <string>

#include "tools/relay/http_connections.hpp"
#include "tools/relay/limits.hpp"
#include "tools/relay/peer.hpp"

namespace relay {

class Hub;

// What an HTTP session hands over with its stream when a request asks for
// a WebSocket upgrade. Its place among the HTTP-phase connections goes
// along and is given up once the upgrade is accepted.
struct Upgrade {
  Hub& hub;
  Limits limits;
  Peer peer;
  HttpConnections::Slot slot;
  // The headers of Beast's own answers to a broken upgrade.
  std::string securityPolicy;
  boost::beast::http::request<boost::beast::http::empty_body> request;
};

// Starts a WebSocket session on the stream, which accepts the upgrade, as
// Beast's make_websocket_session does.
void startWebSocket(boost::beast::tcp_stream stream, Upgrade upgrade);
void startWebSocket(LeanTlsStream stream,
                    std::shared_ptr<boost::asio::ssl::context> tls, Upgrade upgrade);

}  // namespace relay
