#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "internal/relayclient/context.hpp"
#include "internal/relayclient/network.hpp"

namespace phone {

// A context that cancels itself when `timeout` has passed, so every wait of
// the phone (dial, next message) has a limit. The timer runs on the network
// io_context with the phone's connection.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : context_(std::make_shared<relayclient::Context>()),
        timer_(std::make_shared<boost::asio::steady_timer>(relayclient::network(), timeout)) {
    timer_->async_wait([context = context_](boost::system::error_code ec) {
      if (!ec) context->cancel();
    });
  }
  ~Deadline() {
    // The timer is only touched on its own thread.
    boost::asio::post(relayclient::network(), [timer = timer_] { timer->cancel(); });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  const relayclient::Context& context() const { return *context_; }
  bool expired() const { return context_->cancelled(); }

 private:
  std::shared_ptr<relayclient::Context> context_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace phone
