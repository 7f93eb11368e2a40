#include "internal/relayclient/context.hpp"

#include <condition_variable>
#include <mutex>

namespace relayclient {

bool Context::sleepFor(std::chrono::nanoseconds duration) const {
  if (duration <= std::chrono::nanoseconds::zero()) return !cancelled();
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  // Only cancellation wakes this wait early; spurious wake-ups are absorbed by
  // waiting for the deadline rather than for a duration.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  wake.wait_until(lock, token(), deadline, [] { return false; });
  return !cancelled();
}

}  // namespace relayclient
