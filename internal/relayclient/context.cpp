#include "internal/relayclient/context.hpp"

#include "internal/base/mutex.hpp"

namespace relayclient {

bool Context::sleepFor(std::chrono::nanoseconds duration) const {
  if (duration <= std::chrono::nanoseconds::zero()) return !cancelled();
  base::Mutex mu;
  base::StoppableCondVar wake;
  base::MutexLock lock(mu);
  // Only cancellation wakes this wait early; spurious wake-ups are absorbed by
  // waiting again for the same deadline.
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!wake.waitUntil(mu, token(), deadline)) break;
  }
  return !cancelled();
}

}  // namespace relayclient
