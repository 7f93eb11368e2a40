#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/relayclient/context.hpp"

namespace phone {

// A context that cancels itself when `timeout` has passed, so every wait of
// the phone (dial, next message) has a limit.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : context_(std::make_shared<relayclient::Context>()),
        timer_([context = context_, timeout](std::stop_token stop) {
          std::mutex mu;
          std::condition_variable_any wake;
          std::unique_lock lock(mu);
          if (!wake.wait_for(lock, stop, timeout, [] { return false; }) && !stop.stop_requested()) {
            context->cancel();
          }
        }) {}

  const relayclient::Context& context() const { return *context_; }
  bool expired() const { return context_->cancelled(); }

 private:
  std::shared_ptr<relayclient::Context> context_;
  std::jthread timer_;
};

}  // namespace phone
