#include "tools/relay/websocket_session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <utility>

#include "internal/base/text.hpp"
#include "internal/photoframe/photoframe.hpp"
#include "tools/relay/http_policy.hpp"
#include "tools/relay/hub.hpp"

namespace relay {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

// The socket's descriptor, for socket options and polls. A TLS connection's
// socket is closed on the connection's own strand, so its descriptor is the
// one read when it was made, not asked of the socket from here.
int descriptorOf(beast::tcp_stream& stream) { return stream.socket().native_handle(); }
int descriptorOf(lean_tls::Transport& transport) { return transport.descriptor(); }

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

// Where frames nobody takes are read to and forgotten. Shared by every
// connection: reads complete one at a time on the one thread, and nothing
// ever looks at what they leave here.
net::mutable_buffer discardSpace() {
  static std::array<std::uint8_t, std::size_t{64} << 10> space;
  return net::buffer(space);
}

// The nonce of the header at the start of a frame, or nothing when the
// header cannot be read or is longer than kFrameHeaderReadMax.
std::optional<std::string> frameNonce(base::ByteView start) {
  auto header = photoframe::DecodeHeader(start, kFrameHeaderReadMax);
  if (!header) return std::nullopt;
  return std::move(header->Nonce);
}

}  // namespace

template <class Derived>
WebSocketSession<Derived>::WebSocketSession(net::any_io_executor executor, Upgrade& upgrade)
    : hub_(upgrade.hub),
      limits_(upgrade.limits),
      peer_(std::move(upgrade.peer)),
      slot_(std::move(upgrade.slot)),
      timer_(executor),
      stallTimer_(executor),
      keepAlive_(limits_) {}

template <class Derived>
void WebSocketSession<Derived>::accept(http::request<http::empty_body> request,
                                       const std::string& securityPolicy) {
  hub_.add(this);
  slot_.closeWith([weak = std::weak_ptr<WebSocketSession>(self())] {
    if (auto session = weak.lock()) {
      session->setEndReason("closed as the longest idle, to make room");
      session->end();
    }
  });
  auto& ws = derived().ws();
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
      [policy = securityPolicy](websocket::response_type& response) {
        setCommonHeaders(response, policy);
        if (response.result() != http::status::switching_protocols) {
          response.set(http::field::content_type, "text/plain; charset=utf-8");
          response.set(http::field::cache_control, "no-cache");
        }
      }));
  ws.read_message_max(kPairingTextMax);
  // A piece of a photo goes out as one frame, not many 4 KiB fragments.
  ws.auto_fragment(false);
  ws.async_accept(std::move(request),
                  beast::bind_front_handler(&WebSocketSession::onAccept, self()));
}

template <class Derived>
void WebSocketSession<Derived>::onAccept(beast::error_code ec) {
  // No longer in the HTTP phase: what its request head held goes back.
  slot_.release();
  if (ended_) return;
  if (ec) {
    setEndReason("websocket upgrade: " + ec.message());
    end();
    return;
  }
  upgraded_ = true;
  share_ = hub_.shareOf(peer_.address);
  auto& ws = derived().ws();
  const int lowWater = kNotSentLowWater;
  ::setsockopt(descriptorOf(beast::get_lowest_layer(ws)), IPPROTO_TCP,
               TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
  // Pongs, pings and close frames from the peer are signs of life too.
  ws.control_callback([this](websocket::frame_type, beast::string_view) { noteActivity(true); });
  keepAlive_.start(Clock::now());
  armTimer();
  readNext();
}

template <class Derived>
const char* WebSocketSession<Derived>::metricsRole() const {
  if (role == Role::kNone && !upgraded_) return "http";
  return roleName(role);
}

template <class Derived>
void WebSocketSession<Derived>::allowLargeMessages() {
  derived().ws().read_message_max(limits_.maxMessageBytes);
}

// Ending.

template <class Derived>
void WebSocketSession<Derived>::close(websocket::close_code code, std::string_view reason,
                                      std::optional<DropReason> counted) {
  if (closing()) return;
  closing_ = true;
  setEndReason(reason);
  if (counted) hub_.countDrop(*counted);
  if (role != Role::kNone) lastRole_ = role;
  hub_.detach(*this);
  // Whoever waits to pass a message here has to look for another way, and
  // frames waiting for their turn go to whoever holds the receiver ID now.
  outbox_.wakeWaiters(timer_.get_executor());
  if (!writing_) releaseTurns();
  enqueue(Outbox::CloseFrame{
      websocket::close_reason(code, base::cutAtCharBoundary(reason, kCloseReasonMax))});
}

template <class Derived>
void WebSocketSession<Derived>::drop(std::string_view reason, DropReason counted) {
  if (ended_) return;
  setEndReason(reason);
  hub_.countDrop(counted);
  end();
}

template <class Derived>
void WebSocketSession<Derived>::setEndReason(std::string_view reason) {
  if (endReason_.empty()) endReason_ = std::string(reason);
}

template <class Derived>
std::string WebSocketSession<Derived>::describe() const {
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

template <class Derived>
void WebSocketSession<Derived>::end() {
  if (ended_) return;
  if (role != Role::kNone) lastRole_ = role;
  hub_.detach(*this);
  ended_ = true;
  hub_.remove(this);
  slot_.release();
  if (peer_.counted) hub_.leave(peer_.address);
  logEnded(peer_, describe(), endReason_);
  shutDown();
}

template <class Derived>
void WebSocketSession<Derived>::shutDown() {
  ended_ = true;
  timer_.cancel();
  beast::get_lowest_layer(derived().ws()).close();
  stallTimer_.cancel();
  abandonFrame();
  collected_.release();
  parked_.reset();
  releaseTurns();
  outbox_.wakeWaiters(timer_.get_executor());
}

}  // namespace relay

// The session's other jobs, each in a file of its own; they are compiled
// here, with the two kinds of stream they are instantiated for.
#include "tools/relay/frame_reading.ipp"
#include "tools/relay/websocket_reading.ipp"
#include "tools/relay/websocket_timers.ipp"
#include "tools/relay/websocket_writing.ipp"

namespace relay {

PlainWebSocketSession::PlainWebSocketSession(beast::tcp_stream&& stream, Upgrade& upgrade)
    : WebSocketSession(stream.get_executor(), upgrade), ws_(std::move(stream)) {}

TlsWebSocketSession::TlsWebSocketSession(LeanTlsStream&& stream,
                                         std::shared_ptr<net::ssl::context> tls, Upgrade& upgrade)
    : WebSocketSession(stream.get_executor(), upgrade), tls_(std::move(tls)), ws_(std::move(stream)) {}

template class WebSocketSession<PlainWebSocketSession>;
template class WebSocketSession<TlsWebSocketSession>;

void startWebSocket(beast::tcp_stream stream, Upgrade upgrade) {
  std::make_shared<PlainWebSocketSession>(std::move(stream), upgrade)
      ->accept(std::move(upgrade.request), upgrade.securityPolicy);
}

void startWebSocket(LeanTlsStream stream,
                    std::shared_ptr<net::ssl::context> tls, Upgrade upgrade) {
  std::make_shared<TlsWebSocketSession>(std::move(stream), std::move(tls), upgrade)
      ->accept(std::move(upgrade.request), upgrade.securityPolicy);
}

}  // namespace relay
