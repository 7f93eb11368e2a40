#pragma once

#include <chrono>

#include "tools/relay/limits.hpp"

namespace relay {

// A WebSocket connection's keep-alive: with no reads or writes for
// keepAliveIdle, it is pinged; with none within keepAliveTimeout more, it
// is dead.
class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Due { kNothing, kPing, kDead };

  explicit KeepAlive(const Limits& limits)
      : idle_(limits.keepAliveIdle), timeout_(limits.keepAliveTimeout) {}

  void start(Clock::time_point now) { openedAt_ = lastActivity_ = now; }
  void activity(Clock::time_point now) { lastActivity_ = now; }
  Clock::time_point openedAt() const { return openedAt_; }
  // When check() may next have something to do.
  Clock::time_point deadline() const {
    return pingOut_ ? pingSentAt_ + timeout_ : lastActivity_ + idle_;
  }
  // `listening`: the relay reads from the peer, so an answer would be seen.
  // A connection the relay itself stopped reading (its message waits for a
  // receiver, say) is not silent by its own doing, and is not pinged.
  Due check(Clock::time_point now, bool listening);

 private:
  std::chrono::milliseconds idle_;
  std::chrono::milliseconds timeout_;
  Clock::time_point openedAt_;
  Clock::time_point lastActivity_;
  Clock::time_point pingSentAt_;
  bool pingOut_ = false;
};

}  // namespace relay
