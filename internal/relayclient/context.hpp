#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace relayclient {

// A cancellation signal shared by everything that works on behalf of one
// owner: dialling, the receiver's loop, a pairing exchange. Once cancelled it
// stays cancelled. The application holds one for its whole life and never
// cancels it; tests cancel theirs to stop what they started.
class Context {
 public:
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }

  // For waits that must also end on cancellation (base::StoppableCondVar
  // takes it directly).
  std::stop_token token() const { return source_.get_token(); }

  // Waits for `duration` unless the context is cancelled first. True when the
  // whole duration has passed, false when cancellation came first.
  bool sleepFor(std::chrono::nanoseconds duration) const;

 private:
  std::stop_source source_;
};

using ContextPtr = std::shared_ptr<Context>;

// Runs a function once when the context is cancelled, on the cancelling
// thread, or at once on this thread if it is already cancelled. Destroying it
// unregisters the function and, if the function is running on another thread,
// waits for it to finish, so what it refers to may be destroyed afterwards.
class CancelCallback {
 public:
  CancelCallback(const Context& context, std::function<void()> onCancel)
      : callback_(context.token(), std::move(onCancel)) {}

 private:
  std::stop_callback<std::function<void()>> callback_;
};

}  // namespace relayclient
