/*
 * Works out how long to wait before reconnecting: delays double up to a maximum, and a connection
 * that lasted long enough restarts the series. Backoff advances `current` as it hands out delays,
 * while jitter randomises a given delay without touching that state.
 */
#include "internal/relayclient/backoff.hpp"

#include <algorithm>

namespace relayclient {

Backoff::Backoff(std::chrono::nanoseconds initialDelay, std::chrono::nanoseconds maxDelay)
    : initial(initialDelay > std::chrono::nanoseconds::zero() ? initialDelay
                                                              : kDefaultInitialBackoff),
      max(maxDelay > std::chrono::nanoseconds::zero() ? maxDelay : kDefaultMaxBackoff),
      current(initial) {}

std::chrono::nanoseconds Backoff::afterFailedAttempt() {
  const auto delay = current;
  current = grown(current);
  return delay;
}

std::chrono::nanoseconds Backoff::afterConnection(std::chrono::nanoseconds lasted) {
  if (lasted < kShortConnection) return afterFailedAttempt();
  // The initial delay is handed out now, so the next one must already be grown: after 1 s comes 2
  // s, if the maximum allows.
  current = grown(initial);
  return initial;
}

// Twice the delay, or the maximum when that is smaller; never overflows.
std::chrono::nanoseconds Backoff::grown(std::chrono::nanoseconds delay) const {
  if (delay > max / 2) return max;
  return std::min(max, delay * 2);
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay, std::mt19937_64& random) {
  if (delay <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  // At least half the delay remains: 10 s becomes 5 to 10 s, both ends included.
  const auto half = delay.count() / 2;
  std::uniform_int_distribution<std::chrono::nanoseconds::rep> spread(0, half);
  return std::chrono::nanoseconds(half + spread(random));
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay) {
  // One generator per thread, so concurrent calls need no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  return jitter(delay, random);
}

}  // namespace relayclient
