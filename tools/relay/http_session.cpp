#include "tools/relay/http_session.hpp"

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <utility>

#include "tools/relay/hub.hpp"

namespace relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

// A client that connects and never finishes the TLS handshake is dropped.
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(30);

}  // namespace

template <class Derived>
HttpSession<Derived>::HttpSession(Hub& hub, Limits limits, const Site& site, HttpPolicy http,
                                  Peer peer)
    : hub_(hub), limits_(limits), site_(site), http_(http), peer_(std::move(peer)) {}

template <class Derived>
void HttpSession<Derived>::start() {
  hub_.add(this);
  enterHttpPhase();
  if (ended_) return;
  derived().handshake();
}

template <class Derived>
void HttpSession<Derived>::enterHttpPhase() {
  slot_ = hub_.httpConnections().enter([weak = derived().weak_from_this()] {
    if (auto self = weak.lock()) self->end("closed as the longest idle, to make room");
  });
  // A direct peer is its own client; a proxy's clients are counted once
  // their address is read.
  if (peer_.counted && !slot_.count(peer_.address)) {
    drop("too many connections in the HTTP phase from this address", DropReason::kAddressLimit);
  }
}

// A new parser for the next request head. No body is ever read, so the
// parser's body limit would only make a large announced body (a share of
// many photos) a malformed request, which gets no answer at all.
template <class Derived>
void HttpSession<Derived>::newRequest() {
  request_.emplace();
  request_->header_limit(kRequestHeadMax);
  request_->body_limit(boost::none);
}

template <class Derived>
void HttpSession<Derived>::readRequest() {
  newRequest();
  headStarted_ = true;
  beast::get_lowest_layer(derived().stream()).expires_after(kRequestHeadTimeout);
  readHead();
}

// After an answer on a kept-alive connection: the next request has
// kHttpIdleTimeout to begin, then kRequestHeadTimeout for its head.
template <class Derived>
void HttpSession<Derived>::waitForRequest() {
  newRequest();
  headStarted_ = buffer_.size() > 0;  // already sent, behind the last one
  beast::get_lowest_layer(derived().stream())
      .expires_after(headStarted_ ? kRequestHeadTimeout : kHttpIdleTimeout);
  if (headStarted_) {
    parseHead();
  } else {
    readHead();
  }
}

template <class Derived>
void HttpSession<Derived>::readHead() {
  const std::size_t room = kRequestHeadMax - buffer_.size();
  if (room == 0) {
    end("request head above " + std::to_string(kRequestHeadMax) + " bytes");
    return;
  }
  const std::size_t free = buffer_.capacity() - buffer_.size();
  const auto space = buffer_.prepare(std::min(room, std::max<std::size_t>(512, free)));
  // The buffer is charged before anything is read into it.
  if (!slot_.charge(buffer_.capacity())) {
    hub_.countDrop(DropReason::kBudget);
    end(kBudgetExceeded);
    return;
  }
  derived().stream().async_read_some(
      space, beast::bind_front_handler(&HttpSession::onHeadBytes, derived().shared_from_this()));
}

template <class Derived>
void HttpSession<Derived>::onHeadBytes(beast::error_code ec, std::size_t bytes) {
  if (ended_) return;
  if (ec == beast::error::timeout) {
    hub_.httpConnections().countClosed(headStarted_ ? HttpConnections::Closed::kHeadTimeout
                                                    : HttpConnections::Closed::kIdle);
    end(headStarted_ ? "no whole request head within " + seconds(kRequestHeadTimeout)
                     : "idle after its last answer");
    return;
  }
  if (ec) {
    // A browser closes idle keep-alive connections.
    end(lostConnection(ec) ? "closed by the client" : "http: " + ec.message());
    return;
  }
  buffer_.commit(bytes);
  slot_.touch();
  if (!headStarted_) {
    headStarted_ = true;
    beast::get_lowest_layer(derived().stream()).expires_after(kRequestHeadTimeout);
  }
  parseHead();
}

template <class Derived>
void HttpSession<Derived>::parseHead() {
  beast::error_code ec;
  // The parser stops after the head (it is not eager), so no body is read.
  const std::size_t used = request_->put(buffer_.data(), ec);
  buffer_.consume(used);
  if (ec == http::error::need_more || (!ec && !request_->is_header_done())) {
    readHead();
    return;
  }
  if (ec) {
    // Malformed or oversized requests get no answer.
    end("http: " + ec.message());
    return;
  }
  onRequest();
}

template <class Derived>
void HttpSession<Derived>::onRequest() {
  // What is left in the buffer belongs to the next request; an empty buffer
  // is given back while the answer goes out and the connection waits.
  if (buffer_.size() == 0) {
    buffer_.shrink_to_fit();
    slot_.charge(0);
  }
  const auto& request = request_->get();
  const bool announcesBody =
      !request_->is_done() || request.count(http::field::transfer_encoding) > 0;
  const HttpAnswer answer = chooseAnswer(request, announcesBody, http_);
  if (!admitProxied()) return;
  if (answer == HttpAnswer::kUpgrade) {
    derived().upgrade();
    return;
  }
  answerRequest(answer);
}

template <class Derived>
bool HttpSession<Derived>::admitProxied() {
  if (!http_.viaTrustedProxy || peer_.counted) return true;
  const auto client = forwardedClient(request_->get());
  if (!client) return true;  // the health check, or answered 400
  peer_.forwardedFor(*client);
  if (!hub_.admit(peer_.address)) {
    drop("too many connections from this address", DropReason::kAddressLimit);
    return false;
  }
  peer_.counted = true;
  if (!slot_.count(peer_.address)) {
    drop("too many connections in the HTTP phase from this address", DropReason::kAddressLimit);
    return false;
  }
  return true;
}

template <class Derived>
void HttpSession<Derived>::answerRequest(HttpAnswer answer) {
  const auto& request = request_->get();
  const bool head = request.method() == http::verb::head;

  std::shared_ptr<std::string> generated;
  SiteResponse content;
  if (answer == HttpAnswer::kMetrics) {
    generated = std::make_shared<std::string>(hub_.metricsText());
    content = SiteResponse{200, "text/plain; version=0.0.4; charset=utf-8", "no-cache", *generated,
                           false};
  } else if (answer == HttpAnswer::kHealth && !hub_.healthy()) {
    // A node cut off from NATS cannot reach receivers on other nodes: the
    // load balancer sends new connections elsewhere until it is back.
    content = SiteResponse{503, "text/plain; charset=utf-8", "no-cache", "nats unreachable\n",
                           false};
  } else if (answer == HttpAnswer::kSite) {
    content = serveSite(site_.files, SiteRequest{request.method_string(), request.target(),
                                                 request[http::field::accept_encoding],
                                                 request[http::field::if_none_match]});
  } else {
    content = fixedAnswer(answer);
  }
  if (answer == HttpAnswer::kBodyRefused) {
    hub_.httpConnections().countClosed(HttpConnections::Closed::kBodyRefused);
  }

  using Response = http::response<http::span_body<const char>>;
  auto response =
      std::make_shared<Response>(static_cast<http::status>(content.status), request.version());
  setCommonHeaders(*response, site_.securityPolicy);
  response->set(http::field::content_type, content.contentType);
  response->set(http::field::cache_control, content.cacheControl);
  if (content.allowHeader) response->set(http::field::allow, "GET, HEAD");
  if (!content.contentEncoding.empty()) {
    response->set(http::field::content_encoding, content.contentEncoding);
  }
  if (content.varyEncoding) response->set(http::field::vary, "Accept-Encoding");
  if (!content.etag.empty()) response->set(http::field::etag, content.etag);
  if (!content.location.empty()) response->set(http::field::location, content.location);
  const bool keepAlive = request.keep_alive() && !closesConnection(answer);
  response->keep_alive(keepAlive);
  if (!keepAlive) response->set(http::field::connection, "close");
  // HEAD gets the length of what GET would send, and no body; a 304 has
  // neither.
  if (content.status != 304) response->content_length(content.body.size());
  if (!head) response->body() = {content.body.data(), content.body.size()};

  beast::get_lowest_layer(derived().stream()).expires_after(kAnswerTimeout);
  http::async_write(derived().stream(), *response,
                    [self = derived().shared_from_this(), response, generated, keepAlive](
                        beast::error_code ec, std::size_t bytes) {
                      self->onAnswered(keepAlive, ec, bytes);
                    });
}

template <class Derived>
void HttpSession<Derived>::onAnswered(bool keepAlive, beast::error_code ec, std::size_t) {
  if (ended_) return;
  if (ec || !keepAlive) {
    end(!ec || lostConnection(ec) ? "answered" : "http: " + ec.message());
    return;
  }
  slot_.touch();
  waitForRequest();
}

template <class Derived>
Upgrade HttpSession<Derived>::handOver() {
  // The WebSocket session counts as the connection from now on; this one
  // ends without a word.
  ended_ = true;
  hub_.remove(this);
  return Upgrade{hub_, limits_, std::move(peer_), std::move(slot_), site_.securityPolicy,
                 request_->release()};
}

template <class Derived>
void HttpSession<Derived>::drop(std::string_view reason, DropReason counted) {
  if (ended_) return;
  hub_.countDrop(counted);
  end(reason);
}

template <class Derived>
void HttpSession<Derived>::end(std::string_view reason) {
  if (ended_) return;
  if (endReason_.empty()) endReason_ = std::string(reason);
  ended_ = true;
  hub_.remove(this);
  slot_.release();
  if (peer_.counted) hub_.leave(peer_.address);
  logEnded(peer_, "http", endReason_);
  shutDown();
}

template <class Derived>
void HttpSession<Derived>::shutDown() {
  ended_ = true;
  beast::get_lowest_layer(derived().stream()).close();
}

PlainHttpSession::PlainHttpSession(net::ip::tcp::socket socket, Hub& hub, Limits limits,
                                   const Site& site, HttpPolicy http, bool counted)
    : HttpSession(hub, limits, site, http, Peer::of(socket, counted)), stream_(std::move(socket)) {}

void PlainHttpSession::upgrade() { startWebSocket(std::move(stream_), handOver()); }

TlsHttpSession::TlsHttpSession(net::ip::tcp::socket socket, std::shared_ptr<net::ssl::context> tls,
                               Hub& hub, Limits limits, const Site& site, HttpPolicy http,
                               bool counted)
    : HttpSession(hub, limits, site, http, Peer::of(socket, counted)),
      tls_(std::move(tls)),
      stream_(std::move(socket), *tls_) {}

void TlsHttpSession::handshake() {
  beast::get_lowest_layer(stream_).expires_after(kTlsHandshakeTimeout);
  stream_.async_handshake(net::ssl::stream_base::server,
                          beast::bind_front_handler(&TlsHttpSession::onHandshake,
                                                    shared_from_this()));
}

void TlsHttpSession::onHandshake(beast::error_code ec) {
  if (ended()) return;
  if (ec) {
    end(lostConnection(ec) ? "connection lost during the TLS handshake"
                           : "tls handshake: " + ec.message());
    return;
  }
  touch();
  readRequest();
}

void TlsHttpSession::upgrade() { startWebSocket(std::move(stream_), tls_, handOver()); }

template class HttpSession<PlainHttpSession>;
template class HttpSession<TlsHttpSession>;

}  // namespace relay
