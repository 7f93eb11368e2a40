#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/bytes.hpp"
#include "internal/base/error.hpp"
#include "internal/relayclient/conn.hpp"
#include "internal/relayclient/context.hpp"
#include "internal/relayclient/frame_queue.hpp"

namespace relayclient {

// Queues a piece of work on an executor; a serial executor runs the pieces
// one at a time, in the order they were queued.
using Post = std::function<void(std::function<void()> work)>;

// Where the receiver stands with its relay.
struct RelayState {
  bool Connected = false;
  std::string RelayAddress{};
  // Why the last attempt failed, or the last connection ended, in a
  // person's words; empty while connected, dialling a new address, or before
  // the first attempt has ended.
  std::string Error{};
  // Seconds until the next attempt, rounded up; 0 while connected or
  // dialling.
  int RetryInSeconds = 0;
};

// Keeps this computer registered with the relay under its receiver ID: dials,
// sends "register_receiver", hands every frame to OnMessage, and after any
// failure or lost connection waits a jittered, growing delay and starts over.
// Dialling, registering and the delays run on the network io_context; the
// callbacks run on the owner's serial executor. Set the public fields before
// Start or Run; the relay address may change at any time through
// SetRelayURL: a new address ends the connection to the old one (or the
// attempt under way, or the delay) and is dialled at once.
struct PersistentReceiver {
  PersistentReceiver();

  std::string ReceiverID;
  // Both callbacks run on the executor given to Start (Run's own thread for
  // Run), one call at a time, with no lock held, so they may call Send. The
  // connection's frames come after its OnConnected(true) and before its
  // OnConnected(false). An absent callback is not called.
  std::function<void(Frame)> OnMessage;
  std::function<void(bool connected)> OnConnected;
  // Every change of where the receiver stands: registered, an attempt that
  // failed and when the next comes, a connection that ended, a new address.
  std::function<void(const RelayState&)> OnState;
  // Zero or negative: 1 second and 30 seconds.
  std::chrono::nanoseconds InitialBackoff{0};
  std::chrono::nanoseconds MaxBackoff{0};
  // The limits of each connection it dials. The application keeps the
  // defaults; tests shorten them.
  DialOptions Options;

  // Keeps the receiver registered until `context` is cancelled, calling back
  // on the serial executor `deliver`, which must not be the network thread;
  // `stopped`, when given, runs there last, once the receiver has stopped.
  // Returns at once; call it (or Run) once.
  void Start(std::shared_ptr<const Context> context, Post deliver,
             std::function<void()> stopped = nullptr);
  // The same, with the callbacks run on the calling thread; returns once
  // `context` is cancelled and the receiver has stopped.
  void Run(const Context& context);

  // Sends through the current connection and waits until it is written;
  // "relayclient: not connected" when there is none.
  base::Status Send(int type, base::ByteView data);
  // The same without waiting: `done` gets the outcome on the network thread,
  // or at once on the calling thread when there is no connection. Messages
  // sent this way and with Send go out in the order of the calls.
  void SendAsync(int type, base::Bytes data, std::function<void(base::Status)> done);

  void SetRelayURL(std::string url);

 private:
  struct Shared;
  struct Loop;
  std::shared_ptr<Shared> shared;
};

}  // namespace relayclient
