#include "internal/relayclient/conn.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <future>
#include <new>
#include <stdexcept>
#include <variant>

#include "internal/relayclient/dial_failure.hpp"
#include "internal/relayclient/network.hpp"
#include "internal/relayclient/relay_url.hpp"

namespace relayclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The connection's TCP socket, a type of its own for the sake of its teardown
// below. It also counts the reads it starts: the WebSocket layer answers a
// ping or a close inside its read, and reads from the network again only once
// that answer is written, so a new read tells that the answer went out.
struct RelaySocket : tcp::socket {
  using tcp::socket::basic_stream_socket;

  template <class MutableBuffers, class ReadToken>
  decltype(auto) async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    ++readsStarted;
    return tcp::socket::async_read_some(buffers, std::forward<ReadToken>(token));
  }

  std::uint64_t readsStarted = 0;
};

// Once a close frame from the relay has been answered, or the client has sent
// one because the relay broke the protocol, the WebSocket layer tears the
// connection down. By default a client then waits for the relay to hang up
// first, which a relay may never do; this teardown closes the socket at once,
// so that reading ends, and the queue with it, without waiting on the relay.
template <class Handler>
void async_teardown(beast::role_type, RelaySocket& socket, Handler&& handler) {
  error_code ec;
  socket.close(ec);
  asio::post(socket.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

// Over TLS the same, without waiting for the relay's closing alert either.
template <class Handler>
void async_teardown(beast::role_type role, ssl::stream<RelaySocket>& stream, Handler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Without per-message compression support nothing of it is offered or built.
using PlainStream = websocket::stream<RelaySocket, false>;
using TlsStream = websocket::stream<ssl::stream<RelaySocket>, false>;

// Any upgrade answer other than 101 with the right accept key. A connection
// that ends before answering is a network failure, not an answer.
bool isBadHandshake(const error_code& ec) {
  if (ec == websocket::condition::handshake_failed) return true;
  return ec.category() == http::make_error_code(http::error::bad_version).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Refuses any certificate not issued for `host`: a name is checked against
// the certificate's DNS names, an IP address against its IP addresses. The
// server name (SNI) carries names only, as IP addresses are not allowed there.
bool expectHost(SSL* ssl, const std::string& host) {
  error_code notAnAddress;
  asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// The message being read, as the WebSocket layer's dynamic buffer. The
// first bytes of each message land in a small area of the connection's own;
// a message longer than that moves on into a buffer from the message pool,
// and the rest of it is read straight into that buffer, which the frame then
// carries. So a connection waiting for its next message holds no buffer from
// the pool, and the pool can give its memory back while the relay is quiet.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  explicit MessageBuffer(std::uint64_t maxSize)
      : limit(static_cast<std::size_t>(std::min<std::uint64_t>(maxSize, SIZE_MAX))) {}

  std::size_t size() const { return inBody ? body.size() : staged; }
  std::size_t max_size() const { return limit; }
  std::size_t capacity() const { return inBody ? body.capacity() : stage.size(); }
  const_buffers_type data() const {
    return inBody ? asio::const_buffer(body.data(), body.size())
                  : asio::const_buffer(stage.data(), staged);
  }

  mutable_buffers_type prepare(std::size_t n) {
    if (n > limit - size()) throw std::length_error("websocket message too long");
    if (!inBody && staged + n <= stage.size()) return {stage.data() + staged, n};
    if (!inBody) moveToBody();
    // Beast turns a length_error from here into a failed read, which ends
    // this connection alone; any other exception would escape the handler.
    if (!body.reserve(body.size() + n)) throw std::length_error("out of memory for a message");
    return {body.data() + body.size(), n};
  }

  void commit(std::size_t n) {
    if (!inBody) {
      staged += std::min(n, stage.size() - staged);
      return;
    }
    n = std::min(n, body.capacity() - body.size());
    (void)body.resize(body.size() + n);  // within capacity: never fails
  }

  void consume(std::size_t n) {
    if (inBody) return body.consume(n);
    n = std::min(n, staged);
    std::memmove(stage.data(), stage.data() + n, staged - n);
    staged -= n;
  }

  // The whole message, leaving this empty for the next one.
  base::PooledBuffer take() {
    if (!inBody) moveToBody();
    inBody = false;
    return std::move(body);
  }

 private:
  void moveToBody() {
    body = messagePool()->take();
    if (!body.resize(staged)) throw std::length_error("out of memory for a message");
    if (staged > 0) std::memcpy(body.data(), stage.data(), staged);
    staged = 0;
    inBody = true;
  }

  // As large as the WebSocket layer's first read of a message.
  std::array<std::uint8_t, 4096> stage;
  std::size_t staged = 0;
  bool inBody = false;
  base::PooledBuffer body;
  std::size_t limit;
};

static_assert(asio::is_dynamic_buffer_v1<MessageBuffer>::value);

}  // namespace

const std::shared_ptr<base::BufferPool>& messagePool() {
  // Lives as long as the process, its releaser thread with it: connections
  // read into it on the network thread, up to the very end. A phone
  // sending with a window of N photos has N + 1 of them on their way at
  // times (the next one arrives while the acknowledged one is let go); a
  // pool that kept fewer would map a fresh buffer on every burst.
  static const auto* const pool = new std::shared_ptr<base::BufferPool>(
      base::BufferPool::make({.kept = 8, .idleRelease = kMessageBuffersIdleRelease}));
  return *pool;
}

// One message being written, shared with its write handler so that a write
// that outlives its deadline still has its bytes: a copy of a small message,
// or the buffer of a large one.
struct Conn::PendingWrite {
  int type = kTextMessage;
  base::Bytes copy;
  base::PooledBuffer owned;
  base::ByteView data;
  // Told the outcome once, on the network thread: when the write ends, or
  // earlier when its time is up or an earlier write has failed.
  std::function<void(base::Status)> done;
  bool answered = false;
};

// The platform side of a Conn: the stream and its timers, on a strand of the
// process's network io_context. Dialling, reading, writing and closing all
// happen there, one handler at a time, so the stream needs no lock. Every
// handler holds the WebSocket, which ends with the last of them.
struct Conn::WebSocket : std::enable_shared_from_this<Conn::WebSocket> {
  using Clock = std::chrono::steady_clock;

  explicit WebSocket(std::shared_ptr<FrameQueue> queue, const DialOptions& limits)
      : messages(std::move(queue)), options(limits) {}

  // --- dialling -------------------------------------------------------------

  void dial(const Context& context, RelayAddress to, std::function<void(base::Status)> done) {
    address = std::move(to);
    dialDoneCallback = std::move(done);
    asio::post(strand, [self = shared_from_this()] { self->startDial(); });
    // Set after the post: a context cancelled already aborts the dial at once.
    onCancel.emplace(context, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        asio::post(self->strand, [self] { self->abortDial("context canceled"); });
      }
    });
  }

  void startDial() {
    dialTimer.expires_after(options.handshakeTimeout);
    dialTimer.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->abortDial("timed out");
    });
    if (address.tls) {
      if (auto made = makeTlsStream(); !made) return finishDial(made);
    } else {
      stream.emplace<PlainStream>(strand);
    }
    resolver.async_resolve(
        address.host, address.port,
        [self = shared_from_this()](error_code ec, tcp::resolver::results_type endpoints) {
          self->onResolve(ec, endpoints);
        });
  }

  base::Status makeTlsStream() {
    try {
      tls.emplace(ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
      return base::fail(std::string("tls: ") + e.what());
    }
    error_code ec;
    // The system's trusted roots; SSL_CERT_FILE and SSL_CERT_DIR override them.
    tls->set_default_verify_paths(ec);
    if (ec) return base::fail("tls: load trusted roots: " + ec.message());
    tls->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return base::fail("tls: " + ec.message());
    auto& tlsStream = stream.emplace<TlsStream>(strand, *tls);
    if (!expectHost(tlsStream.next_layer().native_handle(), address.host)) {
      return base::fail("tls: cannot set expected host " + address.host);
    }
    return {};
  }

  void onResolve(error_code ec, const tcp::resolver::results_type& endpoints) {
    if (ec || dialAbort) return failDial("resolve " + address.host, ec);
    asio::async_connect(
        socket(), endpoints,
        [self = shared_from_this()](error_code ec, const tcp::endpoint&) { self->onConnect(ec); });
  }

  void onConnect(error_code ec) {
    if (ec || dialAbort) return failDial("connect " + address.host + ":" + address.port, ec);
    // Acknowledgements are small messages that must not wait for Nagle's
    // algorithm to fill a segment.
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    if (auto* tlsStream = std::get_if<TlsStream>(&stream)) {
      tlsStream->next_layer().async_handshake(
          ssl::stream_base::client,
          [self = shared_from_this()](error_code ec) { self->onTlsHandshake(ec); });
      return;
    }
    upgrade();
  }

  void onTlsHandshake(error_code ec) {
    if (dialAbort) return failDial("tls handshake", ec);
    if (ec) {
      auto& tlsStream = std::get<TlsStream>(stream);
      return finishDial(std::unexpected(
          dialFailure("tls handshake", tlsReason(ec, tlsStream.next_layer().native_handle()))));
    }
    upgrade();
  }

  void upgrade() {
    withStream([this](auto& ws) {
      // The request carries only what the opening handshake needs.
      ws.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
      ws.async_handshake(upgradeResponse, address.authority, address.target,
                         [self = shared_from_this()](error_code ec) { self->onUpgrade(ec); });
    });
  }

  void onUpgrade(error_code ec) {
    if (dialAbort) return failDial("websocket handshake", ec);
    if (ec) {
      if (isBadHandshake(ec)) {
        return finishDial(std::unexpected(
            dialFailure("websocket handshake", "the address does not answer as a relay")));
      }
      return failDial("websocket handshake", ec);
    }
    withStream([this](auto& ws) {
      ws.read_message_max(options.readMessageMax);
      ws.auto_fragment(false);
      ws.write_buffer_bytes(kWriteBufferBytes);
      // The stream belongs to this object, so the callback cannot outlive it.
      ws.control_callback(
          [this](websocket::frame_type kind, beast::string_view) { onControlFrame(kind); });
    });
    finishDial({});
  }

  // Ends the dial from outside its steps: its time is up or its context ended.
  // Closing the socket makes the step in progress fail; a step that finished
  // just before sees dialAbort and fails all the same.
  void abortDial(std::string reason) {
    if (dialDone || dialAbort) return;
    dialAbort = std::move(reason);
    resolver.cancel();
    closeSocket();
  }

  void failDial(const std::string& step, error_code ec) {
    finishDial(std::unexpected(dialFailure(step, dialAbort ? *dialAbort : networkReason(ec))));
  }

  void finishDial(base::Status status) {
    if (dialDone) return;
    dialDone = true;
    // The dial's limit must not outlive it: left running it would later cut a
    // healthy connection.
    dialTimer.cancel();
    // Only posts, so letting it go never waits long.
    onCancel.reset();
    auto done = std::move(dialDoneCallback);
    done(std::move(status));
  }

  // --- reading --------------------------------------------------------------

  // Reading starts, or resumes after the queue had no room. While it was
  // paused nothing could be heard from the relay, so the watch on its
  // silence starts afresh.
  void startReading(const std::weak_ptr<Conn>& owner) {
    if (std::holds_alternative<std::monostate>(stream)) return messages->end();
    watchSilence();
    readSome(owner);
  }

  // Reads the next part of a message: whatever the network has delivered, so
  // that a long message arriving slowly still counts as the relay being heard.
  void readSome(const std::weak_ptr<Conn>& owner) {
    withStream([this, &owner](auto& ws) {
      ws.async_read_some(message, 0,
                         [self = shared_from_this(), &ws, owner](error_code ec, std::size_t) {
                           self->onRead(ec, ws.is_message_done(), ws.got_text(), owner);
                         });
    });
  }

  void onRead(error_code ec, bool whole, bool text, const std::weak_ptr<Conn>& owner) {
    if (ec) {
      stopWatching();
      return messages->end();
    }
    heard();
    if (!whole) return readSome(owner);
    Frame frame{text ? kTextMessage : kBinaryMessage, message.take()};
    auto resume = [owner] {
      if (auto conn = owner.lock()) conn->readLoop();
    };
    if (messages->put(std::move(frame), resume)) return readSome(owner);
    // The consumer is busy, not the relay gone: no count towards dropping it.
    stopWatching();
  }

  // --- watching the relay ---------------------------------------------------
  //
  // Beast's own idle timeout (stream_base::timeout with keep_alive_pings)
  // does not fit: it always pings after half its time and gives up after the
  // other half, and its clock runs on while the read loop is paused for a
  // busy consumer, which would drop a connection that is only slow to be
  // read. So the connection keeps its own timers.

  void heard() {
    lastHeard = Clock::now();
    ++readProgress;
    // The first sign of life after a ping answers it; the next ping is due
    // a whole silence from now, which may come before the pong's deadline.
    if (pingSentAt) {
      pingSentAt.reset();
      armSilenceTimer(lastHeard + options.pingAfterSilence);
    }
  }

  void watchSilence() {
    reading = true;
    lastHeard = Clock::now();
    pingSentAt.reset();
    armSilenceTimer(lastHeard + options.pingAfterSilence);
  }

  void stopWatching() {
    reading = false;
    silenceTimer.cancel();
    replyTimer.cancel();
  }

  void armSilenceTimer(Clock::time_point at) {
    silenceTimer.expires_at(at);
    silenceTimer.async_wait(
        [self = shared_from_this()](error_code ec) { self->onSilenceTimer(ec); });
  }

  // Decides from the state alone, so a wait that was already due when the
  // timer was set again does no harm.
  void onSilenceTimer(error_code ec) {
    if (ec || !reading) return;
    const Clock::time_point now = Clock::now();
    if (pingSentAt) {
      // Nothing since the ping, not even its pong: the relay is gone.
      if (now - *pingSentAt < options.pongWait)
        return armSilenceTimer(*pingSentAt + options.pongWait);
      close();
      return;
    }
    if (now - lastHeard < options.pingAfterSilence) {
      return armSilenceTimer(lastHeard + options.pingAfterSilence);
    }
    sendPing(now);
    armSilenceTimer(now + options.pongWait);
  }

  // An RFC 6455 ping, which every relay answers with a pong.
  void sendPing(Clock::time_point now) {
    pingSentAt = now;
    // One still waiting to be written (behind a stalled send) asks the same.
    if (pingInFlight) return;
    pingInFlight = true;
    withStream([this](auto& ws) {
      ws.async_ping({}, [self = shared_from_this()](error_code) { self->pingInFlight = false; });
    });
  }

  // Pings, pongs and closes are heard like any data. Beast writes the
  // answer to a ping or close itself, inside the read, and Beast has no
  // deadline of its own for that write: once the read has moved on (a read
  // from the network started, another frame or a message part arrived,
  // counted by readProgress and readsStarted) the answer is written; if it
  // has not moved on within the deadline, the connection ends.
  void onControlFrame(websocket::frame_type kind) {
    heard();
    if (kind == websocket::frame_type::pong) return;
    const std::uint64_t mark = readProgress + socket().readsStarted;
    replyTimer.expires_after(options.controlReplyTimeout);
    replyTimer.async_wait([self = shared_from_this(), mark](error_code ec) {
      if (ec || self->readProgress + self->socket().readsStarted != mark) return;
      self->close();
    });
  }

  // --- writing and closing --------------------------------------------------

  // Messages are written one after another in the order they were sent,
  // each within options.writeTimeout from its turn. The first write that
  // fails or runs out of time fails every write after it: the stream may
  // hold half a message.
  void enqueueWrite(std::shared_ptr<PendingWrite> pending) {
    if (writeError) return answer(*pending, std::unexpected(*writeError));
    writes.push_back(std::move(pending));
    if (!current) writeNext();
  }

  void writeNext() {
    if (writes.empty()) return;
    current = std::move(writes.front());
    writes.pop_front();
    writeTimer.expires_after(options.writeTimeout);
    writeTimer.async_wait([self = shared_from_this(), pending = current](error_code ec) {
      if (!ec && self->current == pending) self->writeTimedOut();
    });
    const bool started = withStream([this](auto& ws) {
      ws.text(current->type == kTextMessage);
      ws.async_write(asio::buffer(current->data.data(), current->data.size()),
                     [self = shared_from_this(), pending = current](error_code ec, std::size_t) {
                       self->onWritten(pending, ec);
                     });
    });
    if (!started) onWritten(current, asio::error::not_connected);
  }

  void onWritten(const std::shared_ptr<PendingWrite>& pending, error_code ec) {
    // The message's buffer goes back to its pool before the sender hears that
    // the write is over, so that its next message can have it.
    pending->data = {};
    pending->owned = base::PooledBuffer();
    if (pending != current) return;  // timed out before; answered already
    current.reset();
    writeTimer.cancel();
    if (ec) {
      failWrites(base::Error{"write: " + ec.message()}, *pending);
      return;
    }
    answer(*pending, {});
    writeNext();
  }

  // The write stays in progress and holds its bytes; the connection can take
  // no further message, as this one may be half written.
  void writeTimedOut() {
    std::shared_ptr<PendingWrite> late = current;
    failWrites(base::Error{"write: i/o timeout"}, *late);
  }

  void failWrites(const base::Error& error, PendingWrite& failed) {
    writeError = error;
    answer(failed, std::unexpected(error));
    std::deque<std::shared_ptr<PendingWrite>> waiting;
    waiting.swap(writes);
    for (auto& pending : waiting) answer(*pending, std::unexpected(error));
  }

  static void answer(PendingWrite& pending, base::Status status) {
    if (pending.answered) return;
    pending.answered = true;
    auto done = std::move(pending.done);
    if (done) done(std::move(status));
  }

  error_code close() {
    error_code ec = closeSocket();
    // A read task waiting for room in a full queue has no read to fail.
    messages->end();
    return ec;
  }

  error_code closeSocket() {
    error_code ec;
    if (std::holds_alternative<std::monostate>(stream)) return ec;
    socket().close(ec);
    return ec;
  }

  // Calls `f` with the WebSocket stream, plain or over TLS; false when the
  // dial has not made one.
  template <class F>
  bool withStream(F&& f) {
    if (auto* plain = std::get_if<PlainStream>(&stream)) {
      f(*plain);
      return true;
    }
    if (auto* overTls = std::get_if<TlsStream>(&stream)) {
      f(*overTls);
      return true;
    }
    return false;
  }

  RelaySocket& socket() {
    if (auto* tlsStream = std::get_if<TlsStream>(&stream))
      return beast::get_lowest_layer(*tlsStream);
    return beast::get_lowest_layer(std::get<PlainStream>(stream));
  }

  std::shared_ptr<FrameQueue> messages;
  DialOptions options;

  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(network());
  std::optional<ssl::context> tls;  // outlives the stream that uses it
  std::variant<std::monostate, PlainStream, TlsStream> stream;

  RelayAddress address;
  tcp::resolver resolver{strand};
  asio::steady_timer dialTimer{strand};
  std::optional<std::string> dialAbort;  // why the dial was cut short
  bool dialDone = false;
  std::function<void(base::Status)> dialDoneCallback;
  std::optional<CancelCallback> onCancel;  // only while dialling
  websocket::response_type upgradeResponse;

  // Writing: the message being written, and those waiting for their turn.
  std::shared_ptr<PendingWrite> current;
  std::deque<std::shared_ptr<PendingWrite>> writes;
  std::optional<base::Error> writeError;
  asio::steady_timer writeTimer{strand};

  // The message being read.
  MessageBuffer message{options.readMessageMax};

  // Keeping watch on the relay; all of it on the connection's thread.
  bool reading = false;  // a read is in progress, not paused for the consumer
  Clock::time_point lastHeard;
  std::uint64_t readProgress = 0;  // reads finished and control frames seen
  std::optional<Clock::time_point> pingSentAt;
  bool pingInFlight = false;
  asio::steady_timer silenceTimer{strand};
  asio::steady_timer replyTimer{strand};
};

Conn::Conn(Private, const DialOptions& limits)
    : options(limits),
      messages(std::make_shared<FrameQueue>()),
      ws(std::make_shared<WebSocket>(messages, limits)) {}

Conn::~Conn() { Close(); }

void Conn::readLoop() {
  asio::post(ws->strand, [socket = ws, owner = weak_from_this()] { socket->startReading(owner); });
}

base::Status Conn::Send(int type, base::ByteView data) {
  return waitFor([&](std::function<void(base::Status)> done) {
    SendAsync(type, base::Bytes(data.begin(), data.end()), std::move(done));
  });
}

base::Status Conn::Send(int type, base::PooledBuffer data) {
  return waitFor([&](std::function<void(base::Status)> done) {
    SendAsync(type, std::move(data), std::move(done));
  });
}

void Conn::SendAsync(int type, base::Bytes data, std::function<void(base::Status)> done) {
  auto pending = std::make_shared<PendingWrite>();
  pending->copy = std::move(data);
  pending->data = pending->copy;
  send(type, std::move(pending), std::move(done));
}

void Conn::SendAsync(int type, base::PooledBuffer data, std::function<void(base::Status)> done) {
  auto pending = std::make_shared<PendingWrite>();
  pending->owned = std::move(data);
  pending->data = pending->owned;
  send(type, std::move(pending), std::move(done));
}

void Conn::send(int type, std::shared_ptr<PendingWrite> pending,
                std::function<void(base::Status)> done) {
  if (type != kTextMessage && type != kBinaryMessage) {
    return done(base::fail("websocket: bad write message type"));
  }
  pending->type = type;
  pending->done = std::move(done);
  asio::dispatch(ws->strand, [socket = ws, pending = std::move(pending)]() mutable {
    socket->enqueueWrite(std::move(pending));
  });
}

base::Status Conn::waitFor(const std::function<void(std::function<void(base::Status)>)>& start) {
  // The answer comes from the network thread, which must never wait for itself.
  if (onNetworkThread()) return base::fail("relayclient: blocking call on the network thread");
  auto outcome = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> result = outcome->get_future();
  start([outcome](base::Status status) { outcome->set_value(std::move(status)); });
  return result.get();
}

base::Status Conn::SendJSON(const wire::RelayMessage& message) {
  return Send(kTextMessage, base::asBytes(wire::encodeRelayMessage(message)));
}

base::Status Conn::Close() {
  if (closeOnce.test_and_set()) return {};
  // On the network thread (a holder let go in a handler) the close is done
  // in place; from elsewhere the caller waits for it, so that the queue has
  // ended when Close returns.
  if (onNetworkThread()) {
    if (error_code ec = ws->close()) return base::fail("close: " + ec.message());
    return {};
  }
  std::promise<error_code> closed;
  std::future<error_code> result = closed.get_future();
  asio::post(ws->strand, [socket = ws, &closed] { closed.set_value(socket->close()); });
  if (error_code ec = result.get()) return base::fail("close: " + ec.message());
  return {};
}

void DialAsync(const Context& context, std::string_view url, const DialOptions& options,
               std::function<void(base::Result<std::shared_ptr<Conn>>)> done) {
  auto address = parseRelayURL(url);
  if (!address) return done(base::fail(base::ErrorKind::kSyntax, "malformed ws or wss URL"));
  auto conn = std::make_shared<Conn>(Conn::Private{}, options);
  conn->ws->dial(context, std::move(*address),
                 [conn, done = std::move(done)](base::Status dialed) mutable {
                   if (!dialed) {
                     // Its handlers hold the stream; the Conn itself may go
                     // now, on this thread.
                     std::shared_ptr<Conn> failed = std::move(conn);
                     done(std::unexpected(dialed.error()));
                     return;
                   }
                   conn->readLoop();
                   done(std::move(conn));
                 });
}

base::Result<std::shared_ptr<Conn>> Dial(const Context& context, std::string_view url,
                                         const DialOptions& options) {
  if (onNetworkThread()) return base::fail("relayclient: blocking call on the network thread");
  std::promise<base::Result<std::shared_ptr<Conn>>> outcome;
  std::future<base::Result<std::shared_ptr<Conn>>> result = outcome.get_future();
  DialAsync(context, url, options, [&outcome](base::Result<std::shared_ptr<Conn>> dialed) {
    outcome.set_value(std::move(dialed));
  });
  return result.get();
}

}  // namespace relayclient
