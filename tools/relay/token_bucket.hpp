#pragma once

#include <chrono>
#include <cstddef>

namespace relay {

// A rate limit: up to `burst` at once, then one more each `interval`. Whole
// tokens only; what has not yet made a token carries over to the next take.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  TokenBucket(std::size_t burst, Clock::duration interval)
      : burst_(burst), interval_(interval), tokens_(burst) {}

  // Takes a token when one is there.
  bool take(Clock::time_point now) {
    refill(now);
    if (tokens_ == 0) return false;
    --tokens_;
    return true;
  }
  // Puts back a token whose use did not happen after all.
  void giveBack() {
    if (tokens_ < burst_) ++tokens_;
  }

 private:
  void refill(Clock::time_point now) {
    if (tokens_ == burst_) {
      refilledAt_ = now;
      return;
    }
    const auto earned = static_cast<std::size_t>((now - refilledAt_) / interval_);
    if (earned == 0) return;
    if (earned >= burst_ - tokens_) {
      tokens_ = burst_;
      refilledAt_ = now;
      return;
    }
    tokens_ += earned;
    refilledAt_ += static_cast<Clock::rep>(earned) * interval_;
  }

  std::size_t burst_;
  Clock::duration interval_;
  std::size_t tokens_;
  Clock::time_point refilledAt_{};
};

}  // namespace relay
