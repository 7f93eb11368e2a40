#include "tools/relay/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstring>

#include "internal/photoframe/photoframe.hpp"
#include "internal/wire/log.hpp"
#include "internal/wire/text.hpp"
#include "tools/relay/hub.hpp"

namespace relay {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// A client that connects and never finishes the TLS handshake is dropped.
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(30);
// A close frame's reason holds at most 123 bytes.
constexpr std::size_t kCloseReasonMax = 123;
// Text messages are small: control messages of receivers and senders, and
// what the two sides of a pairing say to each other. A longer one is
// refused, so no client can make the relay build a huge JSON tree or hold
// much in unfinished texts.
constexpr std::size_t kControlTextMax = std::size_t{4} << 10;
constexpr std::size_t kPairingTextMax = std::size_t{64} << 10;
// A text message must arrive whole within this.
constexpr auto kMessageTime = std::chrono::seconds(10);
// A frame that has its turn at the receiver may keep it waiting for its
// sender this long; then the receiver's message is ended and the sender
// closed.
constexpr auto kStallLimit = std::chrono::seconds(10);
// While the receiver waits for it, a piece of a frame goes on once it has
// this much.
constexpr std::size_t kHandOverBytes = std::size_t{64} << 10;
// A sender is read no further while this many of its frames wait for an
// answer; an answer that does not come frees its place after kAnswerWait.
constexpr std::size_t kUnansweredFramesMax = 8;
constexpr auto kAnswerWait = std::chrono::seconds(30);
// How often a sender that waits for answers is checked for having gone.
constexpr auto kHangUpCheck = std::chrono::seconds(1);
// Unsent bytes the kernel may hold for a connection: beyond this, the
// relay's own turns decide what goes next.
constexpr int kNotSentLowWater = 128 * 1024;
// A photo frame's header is a few hundred bytes; a header above this is not
// read for its nonce (the frame is still passed on).
constexpr std::size_t kFrameHeaderReadMax = std::size_t{64} << 10;

// A frame passes through in pieces of this size: big enough that each is
// one large write, small enough that many frames fit in the budget. When
// the budget is tight, the pieces are small, but still hold a whole frame
// header, whose nonce is read before anything goes on.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::size_t kSmallPieceBytes = photoframe::kHeaderLengthSize + kFrameHeaderReadMax + 4096;
static_assert(2 * kSmallPieceBytes <= Budget::kSmallHolding);
// A text message's buffer starts at this and doubles as it fills.
constexpr std::size_t kCollectStart = 512;

std::string hostText(const net::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// A peer that drops its connection is no news.
bool lostConnection(const beast::error_code& ec) {
  return ec == net::error::eof || ec == net::error::operation_aborted ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == beast::error::timeout || ec == net::ssl::error::stream_truncated ||
         ec == http::error::end_of_stream;
}

// Where frames nobody takes are read to and forgotten. Shared by every
// connection: reads complete one at a time on the one thread, and nothing
// ever looks at what they leave here.
net::mutable_buffer discardSpace() {
  static std::array<std::uint8_t, std::size_t{64} << 10> space;
  return net::buffer(space);
}

// The nonce of the header at the start of a frame, or nothing when the
// header cannot be read or is longer than kFrameHeaderReadMax.
std::optional<std::string> frameNonce(wire::ByteView start) {
  auto header = photoframe::DecodeHeader(start, kFrameHeaderReadMax);
  if (!header) return std::nullopt;
  return std::move(header->Nonce);
}

std::string seconds(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

net::ip::address normalAddress(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
  }
  return address;
}

Message Message::text(Budget& budget, std::string_view text) {
  auto bytes = std::make_shared<Held>(budget, std::max<std::size_t>(text.size(), 1), false);
  if (!text.empty()) std::memcpy(bytes->data(), text.data(), text.size());
  bytes->grew(text.size());
  return Message{false, std::move(bytes)};
}

Session::Session(net::ip::tcp::socket socket, std::shared_ptr<net::ssl::context> tls, Hub& hub,
                 Limits limits, const Site& site, HttpPolicy http, bool counted)
    : hub_(hub),
      limits_(limits),
      tlsContext_(std::move(tls)),
      timer_(socket.get_executor()),
      counted_(counted),
      site_(site),
      http_(http),
      httpBuffer_(std::make_unique<beast::flat_buffer>(kRequestHeadMax)),
      stallTimer_(socket.get_executor()) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) {
    clientAddress_ = "unknown";
    peerName_ = "unknown peer";
  } else {
    const auto address = normalAddress(endpoint.address());
    clientAddress_ = address.to_string();
    peerName_ = hostText(address) + ":" + std::to_string(endpoint.port());
  }
  if (tlsContext_) {
    tls_ = std::make_unique<TlsStream>(std::move(socket), *tlsContext_);
  } else {
    plain_ = std::make_unique<PlainStream>(std::move(socket));
  }
}

void Session::setProxiedClient(const net::ip::address& address, std::uint16_t port) {
  const auto client = normalAddress(address);
  clientAddress_ = client.to_string();
  peerName_ = hostText(client) + ":" + std::to_string(port) + " via " + peerName_;
}

void Session::start() {
  hub_.add(this);
  enterHttpPhase();
  if (ended_) return;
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
  if (ended_) return;
  if (ec) {
    setEndReason(lostConnection(ec) ? "connection lost during the TLS handshake"
                                    : "tls handshake: " + ec.message());
    end();
    return;
  }
  httpSlot_.touch();
  readRequest();
}

// The HTTP phase.

void Session::enterHttpPhase() {
  httpSlot_ = hub_.httpConnections().enter([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->setEndReason("closed as the longest idle, to make room");
      self->end();
    }
  });
  // A direct peer is its own client; a proxy's clients are counted once
  // their address is read.
  if (counted_ && !httpSlot_.count(clientAddress_)) {
    drop("too many connections in the HTTP phase from this address", DropReason::kAddressLimit);
  }
}

// The first request: its head is due kRequestHeadTimeout after the
// connection (or its TLS handshake) began.
// A new parser for the next request head. No body is ever read, so the
// parser's body limit would only make a large announced body (a share of
// many photos) a malformed request, which gets no answer at all.
void Session::newRequest() {
  request_.emplace();
  request_->header_limit(kRequestHeadMax);
  request_->body_limit(boost::none);
}

void Session::readRequest() {
  newRequest();
  headStarted_ = true;
  withStream([](auto& ws) { beast::get_lowest_layer(ws).expires_after(kRequestHeadTimeout); });
  readHead();
}

// After an answer on a kept-alive connection: the next request has
// kHttpIdleTimeout to begin, then kRequestHeadTimeout for its head.
void Session::waitForRequest() {
  newRequest();
  headStarted_ = httpBuffer_->size() > 0;  // already sent, behind the last one
  withStream([this](auto& ws) {
    beast::get_lowest_layer(ws).expires_after(headStarted_ ? kRequestHeadTimeout
                                                           : kHttpIdleTimeout);
  });
  if (headStarted_) {
    parseHead();
  } else {
    readHead();
  }
}

void Session::readHead() {
  beast::flat_buffer& buffer = *httpBuffer_;
  const std::size_t room = kRequestHeadMax - buffer.size();
  if (room == 0) {
    endHttp("request head above " + std::to_string(kRequestHeadMax) + " bytes");
    return;
  }
  const std::size_t free = buffer.capacity() - buffer.size();
  const auto space = buffer.prepare(std::min(room, std::max<std::size_t>(512, free)));
  // The buffer is charged before anything is read into it.
  if (!httpSlot_.charge(buffer.capacity())) {
    hub_.countDrop(DropReason::kBudget);
    endHttp("relay memory budget exceeded");
    return;
  }
  withStream([this, space](auto& ws) {
    ws.next_layer().async_read_some(
        space, beast::bind_front_handler(&Session::onHeadBytes, shared_from_this()));
  });
}

void Session::onHeadBytes(beast::error_code ec, std::size_t bytes) {
  if (ended_) return;
  if (ec == beast::error::timeout) {
    hub_.httpConnections().countClosed(headStarted_ ? HttpConnections::Closed::kHeadTimeout
                                                    : HttpConnections::Closed::kIdle);
    endHttp(headStarted_ ? "no whole request head within " + seconds(kRequestHeadTimeout)
                         : "idle after its last answer");
    return;
  }
  if (ec) {
    // A browser closes idle keep-alive connections.
    endHttp(lostConnection(ec) ? "closed by the client" : "http: " + ec.message());
    return;
  }
  httpBuffer_->commit(bytes);
  httpSlot_.touch();
  if (!headStarted_) {
    headStarted_ = true;
    withStream([](auto& ws) { beast::get_lowest_layer(ws).expires_after(kRequestHeadTimeout); });
  }
  parseHead();
}

void Session::parseHead() {
  beast::error_code ec;
  // The parser stops after the head (it is not eager), so no body is read.
  const std::size_t used = request_->put(httpBuffer_->data(), ec);
  httpBuffer_->consume(used);
  if (ec == http::error::need_more || (!ec && !request_->is_header_done())) {
    readHead();
    return;
  }
  if (ec) {
    // Malformed or oversized requests get no answer.
    endHttp("http: " + ec.message());
    return;
  }
  onRequest();
}

void Session::onRequest() {
  // What is left in the buffer belongs to the next request; an empty buffer
  // is given back while the answer goes out and the connection waits.
  if (httpBuffer_->size() == 0) {
    httpBuffer_->shrink_to_fit();
    httpSlot_.charge(0);
  }
  const auto& request = request_->get();
  const bool announcesBody =
      !request_->is_done() || request.count(http::field::transfer_encoding) > 0;
  const HttpAnswer answer = chooseAnswer(request, announcesBody, http_);
  if (!admitProxied()) return;
  if (answer == HttpAnswer::kUpgrade) {
    acceptUpgrade();
    return;
  }
  answerRequest(answer);
}

bool Session::admitProxied() {
  if (!http_.viaTrustedProxy || counted_) return true;
  const auto client = forwardedClient(request_->get());
  if (!client) return true;  // the health check, or answered 400
  clientAddress_ = normalAddress(*client).to_string();
  peerName_ = clientAddress_ + " via " + peerName_;
  if (!hub_.admit(clientAddress_)) {
    drop("too many connections from this address", DropReason::kAddressLimit);
    return false;
  }
  counted_ = true;
  if (!httpSlot_.count(clientAddress_)) {
    drop("too many connections in the HTTP phase from this address", DropReason::kAddressLimit);
    return false;
  }
  return true;
}

void Session::answerRequest(HttpAnswer answer) {
  const auto& request = request_->get();
  const bool head = request.method() == http::verb::head;

  std::shared_ptr<std::string> generated;
  SiteResponse content;
  if (answer == HttpAnswer::kMetrics) {
    generated = std::make_shared<std::string>(hub_.metricsText());
    content = SiteResponse{200, "text/plain; version=0.0.4; charset=utf-8", "no-cache", *generated,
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

  withStream([this, &response, &generated, keepAlive](auto& ws) {
    beast::get_lowest_layer(ws).expires_after(kAnswerTimeout);
    http::async_write(
        ws.next_layer(), *response,
        [self = shared_from_this(), response, generated, keepAlive](
            beast::error_code ec, std::size_t bytes) { self->onAnswered(keepAlive, ec, bytes); });
  });
}

void Session::onAnswered(bool keepAlive, beast::error_code ec, std::size_t) {
  if (ended_) return;
  if (ec || !keepAlive) {
    endHttp(!ec || lostConnection(ec) ? "answered" : "http: " + ec.message());
    return;
  }
  httpSlot_.touch();
  waitForRequest();
}

void Session::endHttp(std::string_view reason) {
  setEndReason(reason);
  end();
}

void Session::acceptUpgrade() {
  withStream([this](auto& ws) {
    // The relay's own keep-alive takes over; a TCP deadline left running
    // would later cut a healthy connection.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kAnswerTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // Beast's own answers to a broken upgrade (400, 426) carry the same
    // headers as every other answer.
    ws.set_option(websocket::stream_base::decorator(
        [policy = site_.securityPolicy](websocket::response_type& response) {
          setCommonHeaders(response, policy);
          if (response.result() != http::status::switching_protocols) {
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.set(http::field::cache_control, "no-cache");
          }
        }));
    ws.read_message_max(kPairingTextMax);
    // A piece of a photo goes out as one frame, not many 4 KiB fragments.
    ws.auto_fragment(false);
    ws.async_accept(request_->release(),
                    beast::bind_front_handler(&Session::onAccept, shared_from_this()));
  });
}

void Session::onAccept(beast::error_code ec) {
  request_.reset();
  httpBuffer_.reset();
  httpSlot_.release();
  if (ended_) return;
  if (ec) {
    setEndReason("websocket upgrade: " + ec.message());
    end();
    return;
  }
  upgraded_ = true;
  share_ = hub_.shareOf(clientAddress_);
  withStream([this](auto& ws) {
    auto& socket = beast::get_lowest_layer(ws).socket();
    const int lowWater = kNotSentLowWater;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater,
                 sizeof lowWater);
    // Pongs, pings and close frames from the peer are signs of life too.
    ws.control_callback([this](websocket::frame_type, beast::string_view) { noteActivity(true); });
  });
  openedAt_ = lastActivity_ = Clock::now();
  armTimer();
  readNext();
}

// Reading.

void Session::readNext() {
  if (ended_) return;
  reading_ = Reading::kStart;
  readPending_ = true;
  withStream([this](auto& ws) {
    // Empty, but not null: Beast's UTF-8 check does pointer arithmetic on it.
    static std::uint8_t nothing;
    ws.async_read_some(net::mutable_buffer(&nothing, 0),
                       beast::bind_front_handler(&Session::onStart, shared_from_this()));
  });
}

void Session::onStart(beast::error_code ec, std::size_t) {
  if (!readCompleted(ec, true)) return;
  bool binary = false;
  withStream([this, &binary](auto& ws) {
    binary = ws.got_binary();
    frameDone_ = ws.is_message_done();
  });
  if (closing_ || (binary && role != Role::kSender)) {
    // After a close the close handshake still needs reading; what comes is
    // thrown away. A binary message from anyone but a sender is refused
    // once it has been read (and thrown away): one above the size limit is
    // refused for its size, as Beast sees it.
    refuseWhenRead_ = !closing_;
    if (frameDone_) {
      if (std::exchange(refuseWhenRead_, false)) hub_.onBinaryStart(shared_from_this());
      readNext();
    } else {
      readDiscard();
    }
    return;
  }
  if (binary) {
    startFrame();
    return;
  }
  reading_ = Reading::kCollect;
  collected_ = Held();
  if (frameDone_) {
    onCollect({}, 0);
    return;
  }
  collectingSince_ = Clock::now();
  armTimer();
  readCollect();
}

void Session::readCollect() {
  if (collected_.room() == 0) {
    const std::size_t capacity = collected_.capacity();
    const bool pairing = role == Role::kPairingDesktop || role == Role::kPairingPhone;
    const std::size_t limit = pairing ? kPairingTextMax : kControlTextMax;
    if (capacity >= limit) {
      refuse(websocket::close_code::too_big, "text message too big", DropReason::kTooBig);
      collected_.release();
      readDiscard();
      return;
    }
    const std::size_t larger = std::min(std::max(kCollectStart, 2 * capacity), limit);
    if (!hub_.budget().take(larger - capacity, capacity, share_.get())) {
      refuse(websocket::close_code::try_again_later, "relay memory budget exceeded",
             DropReason::kBudget);
      collected_.release();
      readDiscard();
      return;
    }
    if (!collected_) {
      collected_ = Held(hub_.budget(), larger, true, share_);
    } else {
      collected_.enlarge(larger);
    }
  }
  readPending_ = true;
  withStream([this](auto& ws) {
    ws.async_read_some(net::buffer(collected_.data() + collected_.size(), collected_.room()),
                       beast::bind_front_handler(&Session::onCollect, shared_from_this()));
  });
}

void Session::onCollect(beast::error_code ec, std::size_t bytes) {
  if (!readCompleted(ec, bytes > 0)) return;
  collected_.grew(bytes);
  bool done = false;
  withStream([&done](auto& ws) { done = ws.is_message_done(); });
  if (closing_) {
    // Closed while the message was still coming (too slow, say).
    collected_.release();
    if (done) {
      readNext();
    } else {
      readDiscard();
    }
    return;
  }
  if (!done) {
    readCollect();
    return;
  }
  reading_ = Reading::kNothing;
  if (!collected_) collected_ = Held(hub_.budget(), 1, false, share_);
  Message message{false, std::make_shared<const Held>(std::move(collected_))};
  if (hub_.onMessage(shared_from_this(), message)) {
    readNext();
  } else if (!parked_) {
    readPaused_ = true;
  }
}

void Session::resume() {
  if (ended_ || !parked_) return;
  Message message = std::move(*parked_);
  parked_.reset();
  if (hub_.onMessage(shared_from_this(), message)) {
    readNext();
  } else if (!parked_) {
    readPaused_ = true;
  }
}

void Session::resumeReading() {
  if (ended_ || !readPaused_) return;
  readPaused_ = false;
  readNext();
}

void Session::startFrame() {
  reading_ = Reading::kFrame;
  nonceSettled_ = false;
  nonce_.reset();
  const std::shared_ptr<Session> receiver = hub_.receiverFor(key);
  offline_ = !receiver || receiver->closing();
  if (offline_) {
    // Nobody takes it: read its header for the nonce, and no more.
    if (!hub_.budget().take(4, 0, share_.get())) {
      refuse(websocket::close_code::try_again_later, "relay memory budget exceeded",
             DropReason::kBudget);
      readDiscard();
      return;
    }
    chunk_ = Held(hub_.budget(), 4, true, share_);
    pumpOfflineFrame();
    return;
  }
  if (!pipe_) {
    pipe_ =
        std::make_shared<FramePipe>(weak_from_this(), std::min(limits_.senderShare, share_->limit));
  }
  frame_ = pipe_->begin();
  pumpFrame();
}

// A frame for nobody: its header is read for the nonce, then the sender
// hears that the receiver is offline and the rest is thrown away.
void Session::pumpOfflineFrame() {
  if (nonceSettled(chunk_)) {
    frameOffline();
    return;
  }
  if (chunk_.room() == 0) {
    // The length is known now: room for the whole header.
    const std::size_t wanted =
        photoframe::kHeaderLengthSize + *photoframe::HeaderLength({chunk_.data(), chunk_.size()});
    if (!hub_.budget().take(wanted - chunk_.capacity(), chunk_.capacity(), share_.get())) {
      refuse(websocket::close_code::try_again_later, "relay memory budget exceeded",
             DropReason::kBudget);
      chunk_.release();
      readDiscard();
      return;
    }
    chunk_.enlarge(wanted);
  }
  readFrame();
}

// Reads the nonce from a frame's first bytes once the header is in them,
// or once it is clear that it never will be. True when settled.
bool Session::nonceSettled(const Held& first) {
  if (nonceSettled_) return true;
  const std::size_t size = first.size();
  if (const auto length = photoframe::HeaderLength({first.data(), size})) {
    if (*length > kFrameHeaderReadMax) {
      nonceSettled_ = true;
    } else if (size - photoframe::kHeaderLengthSize >= *length) {
      nonce_ = frameNonce({first.data(), size});
      nonceSettled_ = true;
    }
  }
  // A frame that ends first, or a first chunk full without a whole header.
  if (!nonceSettled_ && (frameDone_ || (!offline_ && first.room() == 0))) {
    nonce_ = frameNonce({first.data(), size});
    nonceSettled_ = true;
  }
  if (nonceSettled_ && nonce_ && !offline_) hub_.rememberNonce(shared_from_this(), *nonce_);
  return nonceSettled_;
}

void Session::frameOffline() {
  hub_.receiverOffline(shared_from_this(), nonce_);
  chunk_.release();
  reading_ = Reading::kNothing;
  if (frameDone_) {
    readNext();
  } else {
    readDiscard();
  }
}

void Session::pumpFrame() {
  if (ended_ || readPending_ || reading_ != Reading::kFrame) return;
  if (offline_) {
    pumpOfflineFrame();
    return;
  }
  if (closing_ || frame_->dropped) {
    // Closed, or its receiver went while it was still coming: the rest is
    // thrown away (the receiver's side has answered the sender).
    abandonFrame();
    if (frameDone_) {
      readNext();
    } else {
      readDiscard();
    }
    return;
  }
  waitingForRoom_ = false;
  // A frame in its turn whose receiver has written all it had goes on in
  // smaller pieces, so a slow sender keeps its receiver fed.
  const bool receiverWaits = frame_->started && frame_->chunks.empty();
  if (chunk_ &&
      (chunk_.room() == 0 || frameDone_ || (receiverWaits && chunk_.size() >= kHandOverBytes))) {
    if (frame_->chunks.empty() && frame_->written == 0) {
      nonceSettled(chunk_);
      frame_->nonce = nonce_;
    }
    pipe_->append(*frame_, std::move(chunk_));
    frame_->complete = frameDone_;
    // A receiver already inside this frame writes the new bytes at once.
    if (frame_->started) {
      if (auto receiver = pipe_->receiver()) receiver->onPipeFed();
    }
    if (frameDone_) {
      frame_->ready = true;
      frame_.reset();
      reading_ = Reading::kNothing;
      unanswered_.push_back({nonce_, Clock::now() + kAnswerWait});
      offerFrames();
      readAfterFrame();
      return;
    }
  }
  if (!chunk_ && !takeChunk()) {
    if (pipe_->heldBytes() > 0) {
      // What this sender holds goes on as the receiver writes it, and
      // reading goes on after. A frame that has bytes here takes its turn
      // with what it has.
      waitingForRoom_ = true;
      if (!frame_->ready && !frame_->chunks.empty()) {
        frame_->ready = true;
        offerFrames();
      }
      return;
    }
    refuse(websocket::close_code::try_again_later, "relay memory budget exceeded",
           DropReason::kBudget);
    abandonFrame();
    readDiscard();
    return;
  }
  readFrame();
}

void Session::readAfterFrame() {
  if (unanswered_.size() >= kUnansweredFramesMax) {
    // Answers free places; so does their time running out (a photo held for
    // review may wait for hours).
    waitingForAnswers_ = true;
    armTimer();
    return;
  }
  readNext();
}

void Session::offerFrames() {
  if (pipe_ && pipe_->frontReady() && !pipe_->offered()) hub_.offerFrames(pipe_, key);
}

void Session::frameAnswered(const std::string& nonce) {
  const auto found = std::find_if(unanswered_.begin(), unanswered_.end(),
                                  [&nonce](const Unanswered& u) { return u.nonce == nonce; });
  if (found == unanswered_.end()) return;
  unanswered_.erase(found);
  if (waitingForAnswers_ && unanswered_.size() < kUnansweredFramesMax && !ended_) {
    waitingForAnswers_ = false;
    readNext();
  }
}

void Session::expireUnanswered(Clock::time_point now) {
  while (!unanswered_.empty() && unanswered_.front().expires <= now) unanswered_.pop_front();
  if (waitingForAnswers_ && unanswered_.size() < kUnansweredFramesMax && !closing_) {
    waitingForAnswers_ = false;
    readNext();
  }
}

void Session::onPipeDrained() {
  if (waitingForRoom_ && reading_ == Reading::kFrame) pumpFrame();
}

void Session::readFrame() {
  readPending_ = true;
  withStream([this](auto& ws) {
    ws.async_read_some(net::buffer(chunk_.data() + chunk_.size(), chunk_.room()),
                       beast::bind_front_handler(&Session::onFrame, shared_from_this()));
  });
}

void Session::onFrame(beast::error_code ec, std::size_t bytes) {
  if (!readCompleted(ec, bytes > 0)) return;
  chunk_.grew(bytes);
  withStream([this](auto& ws) { frameDone_ = ws.is_message_done(); });
  pumpFrame();
}

bool Session::takeChunk() {
  Budget& budget = hub_.budget();
  const std::size_t holding = pipe_->heldBytes();
  // The first chunk holds the whole header (for its nonce); it and the
  // chunks of a frame that has its turn may dip into what is kept for small
  // holdings.
  const bool first = frame_->chunks.empty() && frame_->written == 0;
  std::size_t size = first ? kSmallPieceBytes : kPieceBytes;
  // A frame that has not begun may start from what is kept for small
  // holdings only while its address holds nothing else: thousands of
  // unfinished frames must not take the last of the budget from photos of
  // other addresses.
  const std::size_t counted =
      first && share_->held > 0 ? std::max(holding, Budget::kSmallHolding) : holding;
  const auto fits = [&](std::size_t n) {
    return holding + n <= pipe_->share() && budget.take(n, counted, share_.get());
  };
  if (!fits(size)) {
    if (!first && !frame_->started) return false;
    size = kSmallPieceBytes;
    if (first || !fits(size)) return false;
  }
  chunk_ = Held(budget, size, true, share_);
  return true;
}

void Session::abandonFrame() {
  chunk_.release();
  if (!frame_) return;
  const std::shared_ptr<PipeFrame> frame = std::exchange(frame_, nullptr);
  frame->abandoned = true;
  frame->ready = true;
  if (!frame->started) {
    pipe_->discard(frame);
    offerFrames();
    return;
  }
  // The receiver is inside this frame's message and has to end it.
  if (auto receiver = pipe_->receiver()) receiver->onPipeFed();
}

void Session::readDiscard() {
  if (ended_) return;
  reading_ = Reading::kDiscard;
  readPending_ = true;
  withStream([this](auto& ws) {
    ws.async_read_some(discardSpace(),
                       beast::bind_front_handler(&Session::onDiscard, shared_from_this()));
  });
}

void Session::onDiscard(beast::error_code ec, std::size_t bytes) {
  if (!readCompleted(ec, bytes > 0)) return;
  bool done = false;
  withStream([&done](auto& ws) { done = ws.is_message_done(); });
  if (done) {
    if (std::exchange(refuseWhenRead_, false)) hub_.onBinaryStart(shared_from_this());
    readNext();
  } else {
    readDiscard();
  }
}

bool Session::readFailed(beast::error_code ec) {
  // Beast has already failed the connection with the right close code
  // (too big, not UTF-8, a protocol error).
  if (ec == websocket::error::closed) {
    setEndReason(closing_ ? "closed" : "closed by the client");
  } else if (lostConnection(ec)) {
    setEndReason("connection lost");
  } else if (ec == websocket::error::message_too_big) {
    setEndReason("message above its limit");
    hub_.countDrop(DropReason::kTooBig);
  } else {
    setEndReason(ec.message());
    hub_.countDrop(DropReason::kProtocol);
  }
  end();
  return false;
}

// Writing.

void Session::send(Message message) {
  if (closing()) return;
  if (queuedBytes_ >= limits_.maxBacklogBytes) {
    drop("not reading: " + std::to_string(queuedBytes_) + " bytes wait", DropReason::kNotReading);
    return;
  }
  enqueue(std::move(message));
}

bool Session::forward(const std::shared_ptr<Session>& destination, Message message) {
  if (destination->closing()) return true;
  if (destination->queuedBytes_ >= destination->limits_.maxBacklogBytes) {
    destination->drainWaiters_.push_back(weak_from_this());
    parked_ = std::move(message);
    return false;
  }
  destination->enqueue(std::move(message));
  return true;
}

void Session::offerTurn(const std::shared_ptr<FramePipe>& pipe) {
  pipe->offerTo(shared_from_this());
  turns_.push_back(pipe);
  // Someone now waits behind a frame whose sender keeps the receiver
  // waiting: its time may be shorter.
  if (stallArmed_ && turns_.size() == 1) armStall();
  writeNext();
}

void Session::onPipeFed() {
  if (current_) writeNext();
}

void Session::challengeSettled() {
  challenged = false;
  writeNext();
}

void Session::close(websocket::close_code code, std::string_view reason,
                    std::optional<DropReason> counted) {
  if (closing()) return;
  closing_ = true;
  setEndReason(reason);
  if (counted) hub_.countDrop(*counted);
  if (role != Role::kNone) lastRole_ = role;
  hub_.detach(*this);
  // Whoever waits to pass a message here has to look for another way, and
  // frames waiting for their turn go to whoever holds the receiver ID now.
  wakeWaiters();
  if (!writing_) releaseTurns();
  enqueue(
      CloseFrame{websocket::close_reason(code, wire::cutAtCharBoundary(reason, kCloseReasonMax))});
}

void Session::drop(std::string_view reason, DropReason counted) {
  if (ended_) return;
  setEndReason(reason);
  hub_.countDrop(counted);
  end();
}

void Session::refuse(websocket::close_code code, std::string_view reason, DropReason counted) {
  close(code, reason, counted);
}

void Session::allowLargeMessages() {
  withStream([this](auto& ws) { ws.read_message_max(limits_.maxMessageBytes); });
}

void Session::enqueue(Outgoing item) {
  if (auto* message = std::get_if<Message>(&item)) queuedBytes_ += message->size();
  queue_.push_back(std::move(item));
  writeNext();
}

// What goes out next: the rest of a frame already begun (a WebSocket message
// cannot be interrupted by another), then the relay's own messages, then
// the next frame whose turn it is, one sender after another.
void Session::writeNext() {
  while (!writing_ && !ended_) {
    if (current_) {
      writeFramePiece();
      return;
    }
    if (!queue_.empty()) {
      Outgoing& item = queue_.front();
      writing_ = true;
      if (auto* frame = std::get_if<CloseFrame>(&item)) {
        withStream([this, frame](auto& ws) {
          ws.async_close(frame->reason,
                         beast::bind_front_handler(&Session::onClosed, shared_from_this()));
        });
        return;
      }
      auto& message = std::get<Message>(item);
      withStream([this, &message](auto& ws) {
        ws.binary(message.binary);
        ws.async_write(net::buffer(message.bytes->data(), message.bytes->size()),
                       beast::bind_front_handler(&Session::onWritten, shared_from_this()));
      });
      return;
    }
    // A holder under challenge may be dead: a write into its socket says
    // nothing, and the frames go to whoever holds the ID after.
    if (closing_ || challenged || turns_.empty()) return;
    current_ = std::move(turns_.front());
    turns_.pop_front();
    turnWaited_ = {};
    if (current_->empty() || !current_->frontReady()) {
      current_->withdraw();
      current_.reset();
    }
  }
}

void Session::writeFramePiece() {
  if (current_->empty()) {
    // The frame went before any of it was written.
    finishTurn();
    writeNext();
    return;
  }
  PipeFrame& frame = *current_->front();
  const bool cut = frame.abandoned || frame.dropped;
  if (frame.chunks.empty() && !(cut && frame.started)) {
    if (cut) {
      // Gone before anything went out: the receiver never hears of it.
      current_->popFront();
      finishTurn();
      writeNext();
      return;
    }
    // Waits for its sender, but not for ever.
    if (!stallArmed_) {
      stallArmed_ = true;
      waitingSince_ = Clock::now();
      armStall();
    }
    return;
  }
  if (stallArmed_) {
    stallArmed_ = false;
    turnWaited_ += Clock::now() - waitingSince_;
    stallTimer_.cancel();
  }
  writing_ = true;
  if (frame.chunks.empty()) {
    // The empty last fragment that ends a frame cut short: the receiver must
    // not be left inside a message, and cannot open what it got.
    withStream([this](auto& ws) {
      ws.binary(true);
      ws.async_write_some(true, net::const_buffer(),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->onPieceWritten(false, true, ec);
                          });
    });
    return;
  }
  const Held& chunk = frame.chunks.front();
  const bool fin = frame.complete && frame.chunks.size() == 1;
  withStream([this, &chunk, fin](auto& ws) {
    ws.binary(true);
    ws.async_write_some(fin, net::buffer(chunk.data(), chunk.size()),
                        [self = shared_from_this(), fin](beast::error_code ec, std::size_t) {
                          self->onPieceWritten(true, fin, ec);
                        });
  });
}

void Session::onPieceWritten(bool chunk, bool fin, beast::error_code ec) {
  writing_ = false;
  if (!writeCompleted(ec)) return;
  const std::shared_ptr<PipeFrame> frame = current_->front();
  frame->started = true;
  if (chunk) {
    current_->chunkWritten();
    if (auto sender = current_->sender(); sender && !fin) {
      net::post(timer_.get_executor(), [sender] { sender->onPipeDrained(); });
    }
  }
  if (fin) {
    if (!frame->abandoned && !frame->dropped) hub_.frameRelayed(frame->written);
    current_->popFront();
    finishTurn();
  }
  if (closing_) releaseTurns();
  writeNext();
}

// The frame whose turn it was is done; its sender's next ready frame waits
// behind every other sender's.
void Session::finishTurn() {
  const std::shared_ptr<FramePipe> pipe = std::exchange(current_, nullptr);
  pipe->withdraw();
  if (auto sender = pipe->sender()) {
    net::post(timer_.get_executor(), [sender] { sender->onPipeDrained(); });
  }
  if (pipe->frontReady() && !closing_) {
    pipe->offerTo(shared_from_this());
    turns_.push_back(pipe);
  } else if (pipe->frontReady()) {
    hub_.offerFrames(pipe, key);
  }
}

// A frame in its turn may keep the receiver waiting for its sender 10 s at
// a stretch, and 10 s in all while other senders wait for their turns.
void Session::armStall() {
  Clock::time_point deadline = waitingSince_ + kStallLimit;
  if (!turns_.empty()) {
    const auto left = turnWaited_ < kStallLimit ? kStallLimit - turnWaited_ : Clock::duration{};
    deadline = std::min(deadline, waitingSince_ + left);
  }
  stallTimer_.expires_at(deadline);
  stallTimer_.async_wait(beast::bind_front_handler(&Session::onStall, shared_from_this()));
}

void Session::onStall(beast::error_code ec) {
  if (ec || ended_ || !stallArmed_) return;
  if (!current_ || current_->empty()) return;
  const std::shared_ptr<PipeFrame> frame = current_->front();
  if (!frame->chunks.empty() || frame->abandoned || frame->dropped) return;
  const Clock::time_point now = Clock::now();
  const std::shared_ptr<Session> sender = current_->sender();
  if (sender && !sender->awaitingBytes()) {
    // The relay is not reading it (it waits for room): that time does not
    // count.
    waitingSince_ = now;
    armStall();
    return;
  }
  const auto waited = now - waitingSince_;
  if (waited < kStallLimit && (turns_.empty() || turnWaited_ + waited < kStallLimit)) {
    armStall();
    return;
  }
  stallArmed_ = false;
  // The sender stopped in the middle of its frame: the receiver's message
  // ends here, and the sender, which holds everyone up, is closed.
  frame->abandoned = true;
  if (sender) {
    sender->close(websocket::close_code::policy_error,
                  "frame kept its receiver waiting " + std::to_string(kStallLimit.count()) + " s",
                  DropReason::kSlow);
  }
  writeNext();
}

void Session::onWritten(beast::error_code ec, std::size_t) {
  writing_ = false;
  if (!writeCompleted(ec)) return;
  queuedBytes_ -= std::get<Message>(queue_.front()).size();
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
      net::post(timer_.get_executor(), [session] { session->resume(); });
    }
  }
}

void Session::releaseTurns() {
  std::deque<std::shared_ptr<FramePipe>> pipes = std::exchange(turns_, {});
  if (current_ && (!writing_ || ended_)) {
    // A frame begun and not finished is lost to this receiver; its sender
    // hears that it went nowhere.
    const std::shared_ptr<PipeFrame> frame = current_->empty() ? nullptr : current_->front();
    if (frame && frame->started) {
      frame->dropped = true;
      if (auto sender = current_->sender()) {
        hub_.receiverOffline(sender, frame->nonce);
        net::post(timer_.get_executor(), [sender] { sender->onPipeDrained(); });
      }
      current_->popFront();
    }
    current_->withdraw();
    pipes.push_front(std::exchange(current_, nullptr));
  }
  for (const auto& pipe : pipes) {
    pipe->withdraw();
    hub_.offerFrames(pipe, key);
  }
}

// Keep-alive and the registration deadline.

// The common end of every read: false when the handler is to stop (the
// session ended, or the read failed and ends it). A read that brought bytes,
// or began a message, is a sign of life.
bool Session::readCompleted(beast::error_code ec, bool signOfLife) {
  readPending_ = false;
  if (ended_) return false;
  if (ec) {
    readFailed(ec);
    return false;
  }
  if (signOfLife) noteActivity(true);
  return true;
}

// The common end of every write, as readCompleted is of every read.
bool Session::writeCompleted(beast::error_code ec) {
  if (ended_) return false;
  if (ec) {
    setEndReason(lostConnection(ec) ? "connection lost" : "write: " + ec.message());
    end();
    return false;
  }
  noteActivity(false);
  return true;
}

// Only bytes read from the peer answer a challenge: a dead peer's kernel
// still takes writes into its buffer.
void Session::noteActivity(bool read) {
  lastActivity_ = Clock::now();
  if (read && challenged) hub_.onActivity(*this);
}

void Session::ping() {
  if (ended_ || closing_ || !upgraded_ || pingWriting_) return;
  pingWriting_ = true;
  withStream([this](auto& ws) {
    ws.async_ping({},
                  [self = shared_from_this()](beast::error_code) { self->pingWriting_ = false; });
  });
}

// True once the peer has shut its side of the connection down, even with
// bytes of it still unread.
bool Session::peerHungUp() {
  bool hungUp = false;
  withStream([&hungUp](auto& ws) {
    pollfd waiting{beast::get_lowest_layer(ws).socket().native_handle(), POLLRDHUP, 0};
    hungUp = ::poll(&waiting, 1, 0) == 1 && (waiting.revents & (POLLRDHUP | POLLHUP | POLLERR));
  });
  return hungUp;
}

void Session::armTimer() {
  if (ended_) return;
  Clock::time_point deadline =
      pingOut_ ? pingSentAt_ + limits_.keepAliveTimeout : lastActivity_ + limits_.keepAliveIdle;
  if (role == Role::kNone && !challenging && !closing_) {
    deadline = std::min(deadline, openedAt_ + limits_.registerTimeout);
  }
  if (reading_ == Reading::kCollect) deadline = std::min(deadline, collectingSince_ + kMessageTime);
  if (waitingForAnswers_ && !unanswered_.empty()) {
    deadline = std::min(deadline, unanswered_.front().expires);
    // Nothing is read from it meanwhile, so its going is looked for.
    deadline = std::min(deadline, Clock::now() + kHangUpCheck);
  }
  timer_.expires_at(deadline);
  timer_.async_wait(beast::bind_front_handler(&Session::onTimer, shared_from_this()));
}

void Session::onTimer(beast::error_code ec) {
  if (ec || ended_) return;
  const Clock::time_point now = Clock::now();
  if (role == Role::kNone && !challenging && !closing_ &&
      now >= openedAt_ + limits_.registerTimeout) {
    drop("did not register within " + seconds(limits_.registerTimeout),
         DropReason::kRegisterTimeout);
    return;
  }
  if (reading_ == Reading::kCollect && !closing_ && now >= collectingSince_ + kMessageTime) {
    drop("message not finished within " + seconds(kMessageTime), DropReason::kSlow);
    return;
  }
  if (waitingForAnswers_ && peerHungUp()) {
    // Its unread frames would otherwise reach the receiver, eight every
    // half minute, long after the sender went.
    setEndReason("closed by the client while it waited for answers");
    end();
    return;
  }
  if (!unanswered_.empty()) expireUnanswered(now);
  if (pingOut_ && lastActivity_ > pingSentAt_) pingOut_ = false;
  if (pingOut_ && now >= pingSentAt_ + limits_.keepAliveTimeout) {
    drop("no answer to a keep-alive ping", DropReason::kKeepAlive);
    return;
  }
  if (!pingOut_ && now >= lastActivity_ + limits_.keepAliveIdle) {
    if (!readPending_ && !closing_) {
      // The relay itself stopped reading it (its message waits for a
      // receiver, say): no pong could be seen, and it is not the peer's
      // silence.
      lastActivity_ = now;
    } else {
      ping();
      pingOut_ = true;
      pingSentAt_ = now;
    }
  }
  armTimer();
}

// Ending.

void Session::setEndReason(std::string_view reason) {
  if (endReason_.empty()) endReason_ = std::string(reason);
}

std::string Session::describe() const {
  const Role shown = role != Role::kNone ? role : lastRole_;
  const std::string shortKey = key.substr(0, 8);
  switch (shown) {
    case Role::kReceiver:
      return "receiver " + shortKey;
    case Role::kSender:
      return "sender to " + shortKey;
    case Role::kPairingDesktop:
      return "pairing desktop " + shortKey;
    case Role::kPairingPhone:
      return "pairing phone " + shortKey;
    case Role::kNone:
      break;
  }
  return upgraded_ ? "unregistered" : "http";
}

void Session::end() {
  if (ended_) return;
  if (role != Role::kNone) lastRole_ = role;
  hub_.detach(*this);
  ended_ = true;
  hub_.remove(this);
  httpSlot_.release();
  if (counted_) hub_.leave(clientAddress_);
  wire::logLine("glimmerdock-relay: connection from " + peerName_ + " (" + describe() +
                ") ended: " + (endReason_.empty() ? "connection lost" : endReason_));
  shutDown();
}

void Session::shutDown() {
  ended_ = true;
  timer_.cancel();
  withStream([](auto& ws) { beast::get_lowest_layer(ws).close(); });
  stallTimer_.cancel();
  abandonFrame();
  collected_.release();
  parked_.reset();
  releaseTurns();
  wakeWaiters();
}

}  // namespace relay
