#include "tools/relay/session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstring>

#include "internal/wire/log.hpp"
#include "tools/relay/control_message.hpp"
#include "tools/relay/hub.hpp"

namespace relay {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;

// A client that connects and never finishes the TLS handshake is dropped.
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(30);
// Each HTTP request (the WebSocket upgrade too) must arrive within this.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Requests are a line and a few headers; the site takes no uploads, and a
// body is read only to answer 405 on a connection that stays usable.
constexpr std::uint32_t kRequestHeaderMax = 16 * 1024;
constexpr std::uint64_t kRequestBodyMax = 64 * 1024;
// A close frame's reason holds at most 123 bytes.
constexpr std::size_t kCloseReasonMax = 123;

// At most kCloseReasonMax bytes of `reason`, not cutting a UTF-8 sequence.
std::string_view closeReasonText(std::string_view reason) {
  if (reason.size() <= kCloseReasonMax) return reason;
  std::size_t end = kCloseReasonMax;
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  return reason.substr(0, end);
}

std::string endpointName(const net::ip::tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// A peer that drops its connection is no news; anything else is logged.
bool ordinaryEnd(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == beast::error::timeout ||
         ec == net::ssl::error::stream_truncated;
}

}  // namespace

Message Message::text(std::string_view text) {
  auto buffer = std::make_shared<beast::flat_buffer>();
  const auto space = buffer->prepare(text.size());
  if (!text.empty()) std::memcpy(space.data(), text.data(), text.size());
  buffer->commit(text.size());
  return Message{false, std::move(buffer)};
}

wire::ByteView Message::data() const {
  const auto readable = bytes->data();
  return {static_cast<const std::uint8_t*>(readable.data()), readable.size()};
}

Session::Session(net::ip::tcp::socket socket, net::ssl::context* tls, Hub& hub, Limits limits,
                 const Site& site)
    : hub_(hub), limits_(limits), peerName_(endpointName(socket)), site_(site) {
  if (tls != nullptr) {
    tls_ = std::make_unique<TlsStream>(std::move(socket), *tls);
  } else {
    plain_ = std::make_unique<PlainStream>(std::move(socket));
  }
}

void Session::start() {
  if (!tls_) {
    readRequest();
    return;
  }
  beast::get_lowest_layer(*tls_).expires_after(kTlsHandshakeTimeout);
  tls_->next_layer().async_handshake(
      net::ssl::stream_base::server,
      beast::bind_front_handler(&Session::onTlsHandshake, shared_from_this()));
}

void Session::onTlsHandshake(beast::error_code ec) {
  if (ec) {
    if (!ordinaryEnd(ec))
      wire::logLine("glimmerdock-relay: tls handshake " + peerName_ + ": " + ec.message());
    end();
    return;
  }
  readRequest();
}

void Session::readRequest() {
  request_.emplace();
  request_->header_limit(kRequestHeaderMax);
  request_->body_limit(kRequestBodyMax);
  withStream([this](auto& ws) {
    beast::get_lowest_layer(ws).expires_after(kRequestTimeout);
    http::async_read(ws.next_layer(), httpBuffer_, *request_,
                     beast::bind_front_handler(&Session::onRequest, shared_from_this()));
  });
}

void Session::onRequest(beast::error_code ec, std::size_t) {
  if (ec) {
    // A browser closes idle keep-alive connections; malformed or oversized
    // requests get no answer.
    if (!ordinaryEnd(ec) && ec != http::error::end_of_stream)
      wire::logLine("glimmerdock-relay: http " + peerName_ + ": " + ec.message());
    end();
    return;
  }
  // Upgrades are accepted on any path, as before there was a site.
  if (websocket::is_upgrade(request_->get())) {
    acceptUpgrade();
    return;
  }
  answerRequest();
}

void Session::answerRequest() {
  const auto& request = request_->get();
  const SiteResponse answer = serveSite(site_.files, request.method_string(), request.target());
  const bool head = request.method() == http::verb::head;

  using Response = http::response<http::span_body<const char>>;
  auto response =
      std::make_shared<Response>(static_cast<http::status>(answer.status), request.version());
  response->set(http::field::server, "glimmerdock-relay");
  response->set(http::field::content_type, answer.contentType);
  response->set(http::field::cache_control, answer.cacheControl);
  response->set("Content-Security-Policy", site_.securityPolicy);
  response->set("X-Content-Type-Options", "nosniff");
  response->set("Referrer-Policy", "no-referrer");
  if (answer.allowHeader) response->set(http::field::allow, "GET, HEAD");
  response->keep_alive(request.keep_alive());
  // HEAD gets the length of what GET would send, and no body.
  response->content_length(answer.body.size());
  if (!head) response->body() = {answer.body.data(), answer.body.size()};
  const bool keepAlive = response->keep_alive();

  withStream([this, &response, keepAlive](auto& ws) {
    http::async_write(
        ws.next_layer(), *response,
        [self = shared_from_this(), response, keepAlive](beast::error_code ec, std::size_t bytes) {
          self->onAnswered(keepAlive, ec, bytes);
        });
  });
}

void Session::onAnswered(bool keepAlive, beast::error_code ec, std::size_t) {
  if (ec || !keepAlive) {
    if (ec && !ordinaryEnd(ec))
      wire::logLine("glimmerdock-relay: http " + peerName_ + ": " + ec.message());
    end();
    return;
  }
  readRequest();
}

void Session::acceptUpgrade() {
  withStream([this](auto& ws) {
    // The WebSocket's own timeouts take over; a TCP deadline left running
    // would later cut a healthy connection.
    beast::get_lowest_layer(ws).expires_never();
    // 30 s for the upgrade's answer; a ping after 150 s of silence, and the end after
    // 150 s more without an answer.
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(beast::http::field::server, "glimmerdock-relay");
    }));
    ws.read_message_max(kControlMessageMax);
    // A photo goes out as one frame, not thousands of 4 KiB fragments.
    ws.auto_fragment(false);
    ws.async_accept(request_->release(),
                    beast::bind_front_handler(&Session::onAccept, shared_from_this()));
  });
}

void Session::onAccept(beast::error_code ec) {
  if (ec) {
    end();
    return;
  }
  readNext();
}

void Session::readNext() {
  if (ended_) return;
  withStream([this](auto& ws) {
    ws.async_read(readBuffer_, beast::bind_front_handler(&Session::onRead, shared_from_this()));
  });
}

void Session::onRead(beast::error_code ec, std::size_t) {
  if (ended_) return;
  if (ec) {
    // Beast has already failed the connection with the right close code
    // (too big, not UTF-8, a protocol error); the log says why.
    if (!ordinaryEnd(ec))
      wire::logLine("glimmerdock-relay: closing " + peerName_ + ": " + ec.message());
    end();
    return;
  }
  bool binary = false;
  withStream([&binary](auto& ws) { binary = !ws.got_text(); });
  Message message{binary, std::make_shared<beast::flat_buffer>(std::move(readBuffer_))};
  readBuffer_ = beast::flat_buffer();
  if (hub_.onMessage(shared_from_this(), message)) readNext();
}

void Session::resume() {
  if (ended_ || !parked_) return;
  Message message = std::move(*parked_);
  parked_.reset();
  if (hub_.onMessage(shared_from_this(), message)) readNext();
}

void Session::send(Message message) {
  if (closing()) return;
  if (queuedBytes_ >= limits_.maxBacklogBytes) {
    wire::logLine("glimmerdock-relay: cutting off " + peerName_ + ": " +
                  std::to_string(queuedBytes_) + " bytes wait for a peer that does not read");
    end();
    return;
  }
  enqueue(Outgoing{std::move(message), std::nullopt});
}

bool Session::forward(const std::shared_ptr<Session>& destination, Message message) {
  if (destination->closing()) return true;
  if (destination->queuedBytes_ >= destination->limits_.maxBacklogBytes) {
    destination->drainWaiters_.push_back(weak_from_this());
    parked_ = std::move(message);
    return false;
  }
  destination->enqueue(Outgoing{std::move(message), std::nullopt});
  return true;
}

void Session::close(websocket::close_code code, std::string_view reason) {
  if (closing()) return;
  closing_ = true;
  hub_.detach(*this);
  // Whoever waits to pass a message here has to look for another way.
  wakeWaiters();
  enqueue(Outgoing{Message{}, websocket::close_reason(code, closeReasonText(reason))});
}

void Session::allowLargeMessages() {
  withStream([this](auto& ws) { ws.read_message_max(limits_.maxMessageBytes); });
}

void Session::enqueue(Outgoing item) {
  if (item.message.bytes) queuedBytes_ += item.message.size();
  queue_.push_back(std::move(item));
  writeNext();
}

void Session::writeNext() {
  if (writing_ || ended_ || queue_.empty()) return;
  writing_ = true;
  Outgoing& item = queue_.front();
  if (item.close) {
    withStream([this, &item](auto& ws) {
      ws.async_close(*item.close,
                     beast::bind_front_handler(&Session::onClosed, shared_from_this()));
    });
    return;
  }
  withStream([this, &item](auto& ws) {
    ws.binary(item.message.binary);
    ws.async_write(item.message.bytes->data(),
                   beast::bind_front_handler(&Session::onWritten, shared_from_this()));
  });
}

void Session::onWritten(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (ended_) return;
  if (ec) {
    if (!ordinaryEnd(ec))
      wire::logLine("glimmerdock-relay: write " + peerName_ + ": " + ec.message());
    end();
    return;
  }
  queuedBytes_ -= queue_.front().message.size();
  queue_.pop_front();
  if (queuedBytes_ < limits_.maxBacklogBytes) wakeWaiters();
  writeNext();
}

void Session::onClosed(beast::error_code) {
  writing_ = false;
  end();
}

void Session::wakeWaiters() {
  for (const auto& waiter : std::exchange(drainWaiters_, {})) {
    if (auto session = waiter.lock()) {
      withStream(
          [&session](auto& ws) { net::post(ws.get_executor(), [session] { session->resume(); }); });
    }
  }
}

void Session::end() {
  if (ended_) return;
  ended_ = true;
  hub_.detach(*this);
  withStream([](auto& ws) { beast::get_lowest_layer(ws).close(); });
  parked_.reset();
  wakeWaiters();
}

}  // namespace relay
