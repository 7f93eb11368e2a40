#pragma once

#include <chrono>
#include <random>

namespace relayclient {

inline constexpr std::chrono::nanoseconds kDefaultInitialBackoff = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds kDefaultMaxBackoff = std::chrono::seconds(30);
// A registered connection that ends sooner than this was most likely refused
// (the relay gave the receiver ID to someone else, or will not keep it), so it
// counts as a failed attempt. Starting over after it would have two desktops
// on one ID, or a desktop and a relay that turns it away, redial every second.
inline constexpr std::chrono::nanoseconds kShortConnection = std::chrono::seconds(2);

// The delays between the receiver's connection attempts: doubling after each
// failed attempt up to the maximum, and starting over after a registered
// connection that lasted at least kShortConnection.
class Backoff {
 public:
  // Zero or negative values take the defaults.
  Backoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max);

  // The delay to wait after a failed attempt.
  std::chrono::nanoseconds afterFailedAttempt();
  // The delay to wait after a registered connection that lasted `lasted` has
  // ended: a short one is a failed attempt, a longer one starts over.
  std::chrono::nanoseconds afterConnection(std::chrono::nanoseconds lasted);

 private:
  std::chrono::nanoseconds grown(std::chrono::nanoseconds delay) const;

  std::chrono::nanoseconds initial;
  std::chrono::nanoseconds max;
  std::chrono::nanoseconds current;
};

// A wait drawn uniformly from half the delay to the whole delay, both ends
// included, in whole nanoseconds; zero when the delay is not positive. The
// spread keeps many receivers from reconnecting in step after a relay restart.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay, std::mt19937_64& random);
// The same with a generator seeded at random for each thread.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds delay);

}  // namespace relayclient
