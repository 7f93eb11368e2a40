#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/buffer_pool.hpp"
#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/relayclient/context.hpp"
#include "internal/relayclient/frame_queue.hpp"
#include "internal/wire/relay_messages.hpp"

namespace relayclient {

// Far above any photo, yet low enough that a stranger who knows a receiver ID
// cannot make the app hold an unbounded message in memory.
inline constexpr std::uint64_t kReadMessageMax = std::uint64_t{1} << 30;

// A client masks what it sends, so the WebSocket layer copies each message
// through a buffer of this size on its way out: a photo then takes a few
// large writes, not thousands of 4 KiB ones. The buffer is set aside at the
// first write but only what is written touches pages, so a connection that
// sends nothing larger than an acknowledgement keeps one page of it.
inline constexpr std::size_t kWriteBufferBytes = std::size_t{1} << 20;

// How long the buffers of received messages are kept after the last message
// for the next one before they go back to the system.
inline constexpr std::chrono::seconds kMessageBuffersIdleRelease{5};

// The pool every connection reads its messages into: the few buffers of the
// latest messages, kept until the connections have been idle for
// kMessageBuffersIdleRelease.
const std::shared_ptr<base::BufferPool>& messagePool();

// The limits of one connection. The application always uses the defaults;
// tests shorten them to stage faults quickly.
struct DialOptions {
  // TCP connect, TLS handshake and WebSocket upgrade together, from the start
  // of the dial.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(10);
  // One Send, from its turn to write until the whole message is written.
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(10);
  // An incoming message longer than this ends the connection.
  std::uint64_t readMessageMax = kReadMessageMax;
  // A relay that a proxy or a sleeping network has silently dropped sends
  // nothing and reports no error. After this long without a byte from the
  // relay, while reading, the connection sends a WebSocket ping...
  std::chrono::nanoseconds pingAfterSilence = std::chrono::seconds(25);
  // ...and ends when nothing at all has arrived this long after the ping.
  std::chrono::nanoseconds pongWait = std::chrono::seconds(15);
  // The answer to the relay's ping or close must be written within this,
  // or the connection ends.
  std::chrono::nanoseconds controlReplyTimeout = std::chrono::seconds(1);
};

// One WebSocket connection to the relay, run on the process's network
// io_context (network.hpp). Every text or binary message that arrives becomes
// a Frame on Messages(); any number of tasks may Send. Shared by its holders;
// the network connection is closed by Close, or when the last holder lets
// go. A relay that falls silent while the connection reads is pinged, and if
// nothing comes back the connection ends as if the network had failed, which
// is how its holders learn that it is gone.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  struct WebSocket;
  struct Private {
    explicit Private() = default;
  };
  Conn(Private, const DialOptions& options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The receiving end of the queue of received frames, for its one consumer.
  std::shared_ptr<FrameQueue> Messages() const { return messages; }

  // Writes one whole message of type kTextMessage or kBinaryMessage and waits
  // until it is written. Messages are written in the order of the calls, each
  // within DialOptions::writeTimeout from its turn; no lock is held while one
  // waits. After one write has failed (or timed out), every later write fails
  // with the same error; reading goes on regardless. Never call it on the
  // network thread: use SendAsync there.
  base::Status Send(int type, base::ByteView data);
  // The same for a message in a buffer of its own, which the write takes
  // rather than copies: a write that times out still holds it, and it goes
  // back to its pool once the write is over.
  base::Status Send(int type, base::PooledBuffer data);
  // The same without waiting: `done` gets the outcome on the network thread.
  void SendAsync(int type, base::Bytes data, std::function<void(base::Status)> done);
  void SendAsync(int type, base::PooledBuffer data, std::function<void(base::Status)> done);
  // Sends the message's compact JSON as one text message.
  base::Status SendJSON(const wire::RelayMessage& message);

  // Closes the network connection at once, without a WebSocket close frame.
  // Only the first call acts; the queue then ends after the frames already on
  // it.
  base::Status Close();

 private:
  friend void DialAsync(const Context&, std::string_view, const DialOptions&,
                        std::function<void(base::Result<std::shared_ptr<Conn>>)>);
  // Starts reading on the network thread, or resumes it once the consumer
  // has made room; continues until a read fails or the queue is full.
  void readLoop();
  struct PendingWrite;
  void send(int type, std::shared_ptr<PendingWrite> pending,
            std::function<void(base::Status)> done);
  // Starts an asynchronous operation with a completion callback and waits
  // for its outcome.
  static base::Status waitFor(const std::function<void(std::function<void(base::Status)>)>& start);

  DialOptions options;
  std::shared_ptr<FrameQueue> messages;
  std::shared_ptr<WebSocket> ws;
  std::atomic_flag closeOnce;
};

// Opens a connection to a ws:// or wss:// URL; `done` gets it, or the error,
// on the network thread. `context` can end the dial early; it has no effect
// on the connection once the dial is over.
void DialAsync(const Context& context, std::string_view url, const DialOptions& options,
               std::function<void(base::Result<std::shared_ptr<Conn>>)> done);
// The same, waiting for the outcome; never on the network thread.
base::Result<std::shared_ptr<Conn>> Dial(const Context& context, std::string_view url,
                                         const DialOptions& options = {});

}  // namespace relayclient
