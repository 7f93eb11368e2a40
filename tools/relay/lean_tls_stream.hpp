#pragma once

// A TLS stream over a beast::tcp_stream that holds no record buffers while it
// waits. Asio's ssl::stream keeps two 17 KiB buffers and a BIO pair of two
// more for a connection's whole life; a relay holds thousands of connections
// that are idle nearly all the time, and those buffers were most of what each
// one cost. Here OpenSSL reads and writes through a BIO of our own: what it
// writes is queued only until it is on the socket, what it reads comes from a
// buffer that exists only between a socket read and OpenSSL taking the bytes,
// and OpenSSL releases its own record buffers when they are empty
// (SSL_MODE_RELEASE_BUFFERS). A read that waits for the peer waits on a read of
// a few bytes into the stream itself, through the tcp_stream so that its
// timeouts apply.
//
// The construction shape and the operations are beast::ssl_stream's, so it
// drops in as websocket::stream<LeanTlsStream, false>: async_handshake,
// async_read_some, async_write_some, async_shutdown, next_layer(), and
// teardown/async_teardown below for the WebSocket close. Like any Asio stream,
// one read and one write may be outstanding at a time, from one strand. A read
// may need to write (the alert that ends a connection whose record failed to
// decrypt) and a write or a shutdown may need to read; the operations share
// one queue of bytes to send, sent in the order OpenSSL wrote them, and one
// reader of the socket at a time.
//
// Threads: each connection has a strand of its own (Core::strand, on the
// io_context behind the socket's executor), and everything that touches its
// OpenSSL state, its queue, its socket and its timers runs there. An
// operation moves onto that strand when it starts and completes on its
// handler's executor, never on the connection's strand; so the handshakes
// and the records of many connections are worked on by several threads at
// once while their owners stay on strands of their own. What reaches the
// connection from outside an operation goes through the lowest layer
// (Transport, below): its close and deadlines are posted onto the strand, in
// order with the operations started after them.
// Destroying the stream closes the socket; its pending operations then finish
// with operation_aborted.

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace relay {

namespace lean_tls {

// Bytes read from the socket and not yet taken by OpenSSL: [begin, end) of a
// block from a small per-thread pool, or no block at all.
struct Input {
  std::unique_ptr<unsigned char[]> block;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// What one call into OpenSSL came to.
enum class Want {
  kDone,    // it did its work; `bytes` says how much
  kRead,    // it needs bytes from the peer
  kWrite,   // it needs its queued bytes sent first
  kClosed,  // the peer's close_notify came
  kFailed,  // `error` says why
};

struct Step {
  Want want = Want::kDone;
  std::size_t bytes = 0;
  boost::beast::error_code error;
};

struct Core;

// The TCP stream under the TLS, as get_lowest_layer() finds it. Its owner
// (and Beast's WebSocket stream, through beast_close_socket) may close it
// and set its deadlines while an operation runs on the connection's strand:
// these are posted onto that strand. Its descriptor is read once, when it is
// made, for the socket options and polls of its owner.
class Transport : public boost::beast::tcp_stream {
 public:
  Transport(boost::beast::tcp_stream&& stream, Core& core);

  void close();
  void expires_after(std::chrono::steady_clock::duration after);
  void expires_never();
  // The socket's descriptor; it names another socket once this one is closed.
  int descriptor() const { return descriptor_; }

  friend void beast_close_socket(Transport& transport) { transport.close(); }

 private:
  template <class Change>
  void onStrand(Change change);

  Core& core_;
  const int descriptor_;
};

// Everything a connection owns, shared with its pending operations so that
// they may finish after the stream object is gone. Touched only on `strand`.
struct Core : std::enable_shared_from_this<Core> {
  Core(boost::beast::tcp_stream&& next, boost::asio::ssl::context& context);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Runs one OpenSSL call returning an int (SSL_read, SSL_write, ...) and
  // classifies its outcome.
  template <class Call>
  Step call(Call&& sslCall) {
    clearErrors();
    const int result = sslCall();
    if (result > 0) return {Want::kDone, static_cast<std::size_t>(result), {}};
    return classify(result);
  }
  Step classify(int result);
  static void clearErrors();

  // Reads what the socket holds without waiting; an empty result with no
  // error means it holds nothing.
  std::size_t readAvailable(boost::beast::error_code& ec);
  // Adds bytes that arrived in `peek` to the input.
  void addPeeked(std::size_t bytes);
  // Gives the input block back once OpenSSL has taken everything in it.
  void releaseInputIfEmpty();
  // Wakes every operation waiting for the queue or the socket reader.
  void wakeAll() { wake.cancel(); }
  // The error a read gets when the peer's TCP stream ends: eof after its
  // close_notify, stream_truncated without one, as Asio's ssl::stream says.
  boost::beast::error_code endOfStream() const;

  // Closes the socket, ending what waits on it; on the strand.
  void closeSocket();

  // A strand of the io_context that runs the socket's executor (of its
  // inner executor, when that is a strand of its own).
  boost::asio::any_io_executor strand;
  Transport next;
  SSL* ssl = nullptr;
  // Never expires; waiting operations wait on it and wakeAll() cancels them.
  boost::asio::steady_timer wake;
  Input input;
  std::array<unsigned char, 16> peek{};
  bool reading = false;  // an operation is reading the socket
  std::vector<unsigned char> queued;   // written by OpenSSL, not yet sending
  std::vector<unsigned char> sending;  // on its way to the socket
  bool flushing = false;
};

// The OpenSSL calls of each operation. A reader never waits for another
// operation's send to finish: it leaves its bytes in the queue behind it.
template <class MutableBuffers>
struct ReadAction {
  static constexpr bool kReader = true;
  static constexpr bool kCountsBytes = true;
  MutableBuffers buffers;

  Step attempt(Core& core) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
      return core.call([&] { return SSL_read(core.ssl, buffer.data(), size); });
    }
    return {};
  }
  boost::beast::error_code closed(Core&) const { return boost::asio::error::eof; }
  boost::beast::error_code ended(Core& core) const { return core.endOfStream(); }
};

// Small pieces are gathered into one record of up to this size; a large first
// piece is written as it is, up to kWriteMax.
inline constexpr std::size_t kGatherMax = 16 * 1024;
inline constexpr std::size_t kWriteMax = 64 * 1024;

Step writeGathered(Core& core, const boost::asio::const_buffer* pieces, std::size_t count);

template <class ConstBuffers>
struct WriteAction {
  static constexpr bool kReader = false;
  static constexpr bool kCountsBytes = true;
  ConstBuffers buffers;

  Step attempt(Core& core) {
    std::array<boost::asio::const_buffer, 16> pieces;
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
      const boost::asio::const_buffer piece = *it;
      if (piece.size() != 0) pieces[count++] = piece;
    }
    return writeGathered(core, pieces.data(), count);
  }
  boost::beast::error_code closed(Core&) const { return boost::asio::error::eof; }
  boost::beast::error_code ended(Core& core) const { return core.endOfStream(); }
};

struct HandshakeAction {
  static constexpr bool kReader = false;
  static constexpr bool kCountsBytes = false;
  bool server = true;
  bool started = false;
  Step attempt(Core& core) {
    if (!started) {
      started = true;
      if (server) {
        SSL_set_accept_state(core.ssl);
      } else {
        SSL_set_connect_state(core.ssl);
      }
    }
    return core.call([&] { return SSL_do_handshake(core.ssl); });
  }
  boost::beast::error_code closed(Core&) const { return boost::asio::error::eof; }
  boost::beast::error_code ended(Core& core) const { return core.endOfStream(); }
};

// Sends close_notify, then reads (dropping any data still on its way) until
// the peer's close_notify.
struct ShutdownAction {
  static constexpr bool kReader = false;
  static constexpr bool kCountsBytes = false;
  // The WebSocket teardown: the socket is closed too, however it ended.
  bool closeAfter = false;
  Step attempt(Core& core);
  void finished(Core& core) const {
    if (closeAfter) core.closeSocket();
  }
  boost::beast::error_code closed(Core&) const { return {}; }
  boost::beast::error_code ended(Core& core) const;
};

// One operation on the connection: call OpenSSL, send what it queued, read
// what it wants, again until it is done. It starts by moving onto the
// connection's strand, where every step after runs (each of its waits is
// bound to the strand), and completes from a post to its handler's executor.
template <class Action>
class Operation {
 public:
  Operation(std::shared_ptr<Core> core, Action action)
      : core_(std::move(core)), action_(std::move(action)) {}

  template <class Self>
  void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t bytes = 0) {
    switch (at_) {
      case At::kStart:
        at_ = At::kOnStrand;
        return boost::asio::post(boost::asio::bind_executor(core_->strand, std::move(self)));
      case At::kOnStrand:
        return attempt(self);
      case At::kSent:
        return onSent(self, ec);
      case At::kWoken:
        // Input another operation read may be what OpenSSL wanted.
        if (step_.want == Want::kRead) return attempt(self);
        return afterAttempt(self);
      case At::kPeeked:
        return onPeeked(self, ec, bytes);
      case At::kPosted:
        if constexpr (Action::kCountsBytes) {
          return self.complete(result_, result_ ? 0 : step_.bytes);
        } else {
          return self.complete(result_);
        }
    }
  }

 private:
  enum class At { kStart, kOnStrand, kSent, kWoken, kPeeked, kPosted };

  template <class Self>
  auto onStrand(Self& self) {
    return boost::asio::bind_executor(core_->strand, std::move(self));
  }

  template <class Self>
  void attempt(Self& self) {
    step_ = action_.attempt(*core_);
    afterAttempt(self);
  }

  template <class Self>
  void afterAttempt(Self& self) {
    Core& core = *core_;
    if (!core.queued.empty()) {
      if (!core.flushing) return send(self);
      if (!Action::kReader || step_.want == Want::kWrite) return wait(self);
    } else if (core.flushing && !Action::kReader && step_.want != Want::kRead) {
      // Our bytes may be among those on their way.
      return wait(self);
    }
    switch (step_.want) {
      case Want::kDone:
        return finish(self, {}, step_.bytes);
      case Want::kWrite:
        return attempt(self);
      case Want::kClosed:
        return finish(self, action_.closed(core), 0);
      case Want::kFailed:
        return finish(self, step_.error, 0);
      case Want::kRead:
        return fill(self);
    }
  }

  template <class Self>
  void send(Self& self) {
    Core& core = *core_;
    core.flushing = true;
    // Moved, not swapped: the queue starts again with no block of its own.
    core.sending = std::move(core.queued);
    std::vector<unsigned char>().swap(core.queued);
    at_ = At::kSent;
    boost::asio::async_write(core.next, boost::asio::buffer(core.sending), onStrand(self));
  }

  template <class Self>
  void onSent(Self& self, boost::beast::error_code ec) {
    Core& core = *core_;
    std::vector<unsigned char>().swap(core.sending);
    if (!ec && !core.queued.empty()) return send(self);
    core.flushing = false;
    core.wakeAll();
    if (ec) return finish(self, ec, 0);
    afterAttempt(self);
  }

  template <class Self>
  void wait(Self& self) {
    at_ = At::kWoken;
    core_->wake.async_wait(onStrand(self));
  }

  // Gets OpenSSL more bytes from the peer: what the socket already holds, or
  // else a wait for the next few bytes with no buffer held.
  template <class Self>
  void fill(Self& self) {
    Core& core = *core_;
    if (core.reading) return wait(self);
    boost::beast::error_code ec;
    if (core.readAvailable(ec) > 0) {
      core.wakeAll();
      return attempt(self);
    }
    if (ec) return finish(self, ec, 0);
    core.releaseInputIfEmpty();
    core.reading = true;
    at_ = At::kPeeked;
    core.next.async_read_some(boost::asio::buffer(core.peek), onStrand(self));
  }

  template <class Self>
  void onPeeked(Self& self, boost::beast::error_code ec, std::size_t bytes) {
    Core& core = *core_;
    core.reading = false;
    core.wakeAll();
    if (ec == boost::asio::error::eof) return finish(self, action_.ended(core), 0);
    if (ec) return finish(self, ec, 0);
    core.addPeeked(bytes);
    core.readAvailable(ec);
    if (ec) return finish(self, ec, 0);
    attempt(self);
  }

  // The last step on the strand; the handler runs from a post to its own
  // executor (never inside the initiating call, as the first step was
  // posted too).
  template <class Self>
  void finish(Self& self, boost::beast::error_code ec, std::size_t bytes) {
    core_->releaseInputIfEmpty();
    if constexpr (requires { action_.finished(*core_); }) action_.finished(*core_);
    result_ = ec;
    step_.bytes = bytes;
    at_ = At::kPosted;
    boost::asio::post(std::move(self));
  }

  std::shared_ptr<Core> core_;
  Action action_;
  At at_ = At::kStart;
  Step step_;
  boost::beast::error_code result_;
};

}  // namespace lean_tls

class LeanTlsStream {
 public:
  using next_layer_type = lean_tls::Transport;
  using executor_type = next_layer_type::executor_type;
  using native_handle_type = SSL*;

  // As beast::ssl_stream: `arg` makes the tcp_stream (a connected socket, or
  // an executor), `context` gives the certificate and the settings.
  template <class Arg>
  LeanTlsStream(Arg&& arg, boost::asio::ssl::context& context)
      : core_(std::make_shared<lean_tls::Core>(boost::beast::tcp_stream(std::forward<Arg>(arg)),
                                               context)) {}
  LeanTlsStream(LeanTlsStream&&) = default;
  // Closes the connection this stream had, as destroying it would.
  LeanTlsStream& operator=(LeanTlsStream&& other) noexcept;
  ~LeanTlsStream();

  executor_type get_executor() noexcept { return core_->next.get_executor(); }
  next_layer_type& next_layer() noexcept { return core_->next; }
  const next_layer_type& next_layer() const noexcept { return core_->next; }
  // OpenSSL's connection: only while no operation is in flight.
  native_handle_type native_handle() noexcept { return core_->ssl; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return start<void(boost::beast::error_code)>(
        lean_tls::HandshakeAction{type == boost::asio::ssl::stream_base::server},
        std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return start<void(boost::beast::error_code, std::size_t)>(
        lean_tls::ReadAction<MutableBuffers>{buffers}, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return start<void(boost::beast::error_code, std::size_t)>(
        lean_tls::WriteAction<ConstBuffers>{buffers}, std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's. Completes with no error once
  // it came; with stream_truncated when the peer's TCP stream ended first.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(boost::beast::error_code)>(lean_tls::ShutdownAction{},
                                                 std::forward<Token>(token));
  }

  // Sends close_notify without waiting for the peer's; the socket stays open.
  // Synchronous, on the caller's thread: only while no operation is in
  // flight and nothing else runs on the connection's strand (the relay's
  // sessions close with async_teardown instead).
  void shutdown(boost::beast::error_code& ec);

  // The bytes this connection holds in buffers of its own right now, OpenSSL's
  // state aside: nothing, while it waits. Read on the caller's thread, so
  // only where nothing runs on the connection's strand meanwhile (one thread,
  // or no operation in flight).
  std::size_t bufferedBytes() const;

 private:
  template <class Signature, class Action, class Token>
  auto start(Action action, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(
        lean_tls::Operation<Action>(core_, std::move(action)), token, core_->next);
  }

  // Posts the socket's close onto the connection's strand.
  void close() noexcept;

  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type, LeanTlsStream&, TeardownHandler&&);

  std::shared_ptr<lean_tls::Core> core_;
};

// The WebSocket close: close_notify both ways, then the TCP connection is
// closed, as Beast's teardown for its own streams ends the connection. The
// synchronous one has shutdown()'s limits.
void teardown(boost::beast::role_type role, LeanTlsStream& stream, boost::beast::error_code& ec);

// async_shutdown, then the socket closed on the connection's strand, by an
// operation that holds the core so that it may finish after the stream is
// gone.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, LeanTlsStream& stream, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::beast::error_code)>(
      lean_tls::Operation<lean_tls::ShutdownAction>(stream.core_, lean_tls::ShutdownAction{true}),
      handler, stream.next_layer());
}

}  // namespace relay
