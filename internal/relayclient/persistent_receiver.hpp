#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/relayclient/conn.hpp"
#include "internal/relayclient/context.hpp"
#include "internal/relayclient/frame_queue.hpp"
#include "internal/wire/bytes.hpp"
#include "internal/wire/error.hpp"

namespace relayclient {

// Keeps this computer registered with the relay under its receiver ID: dials,
// sends "register_receiver", hands every frame to OnMessage, and after any
// failure or lost connection waits a jittered, growing delay and starts over.
// Set the public fields before Run; the relay address may change at any time
// through SetRelayURL and is used from the next connection attempt on.
struct PersistentReceiver {
  std::string ReceiverID;
  // Both callbacks run on Run's task, one call at a time, with no lock held,
  // so they may call Send. An absent callback is not called.
  std::function<void(Frame)> OnMessage;
  std::function<void(bool connected)> OnConnected;
  // Zero or negative: 1 second and 30 seconds.
  std::chrono::nanoseconds InitialBackoff{0};
  std::chrono::nanoseconds MaxBackoff{0};
  // The limits of each connection it dials. The application keeps the
  // defaults; tests shorten them.
  DialOptions Options;

  // Keeps the receiver registered until `context` is cancelled, then returns.
  // Call it once.
  void Run(const Context& context);

  // Sends through the current connection; "relayclient: not connected" when
  // there is none.
  wire::Status Send(int type, wire::ByteView data);

  void SetRelayURL(std::string url);

 private:
  wire::Result<std::shared_ptr<Conn>> connectAndRegister(const Context& context);
  void setConn(std::shared_ptr<Conn> current);
  void notify(bool connected) const;

  std::mutex mu;  // guards RelayURL and conn
  std::string RelayURL;
  std::shared_ptr<Conn> conn;
};

}  // namespace relayclient
