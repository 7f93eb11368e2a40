/*
 * Turns the time since the last activity into a verdict: wait, ping or dead.
 */
#include "tools/relay/keep_alive.hpp"

namespace relay {

KeepAlive::Due KeepAlive::check(Clock::time_point now, bool listening) {
  if (pingOut_ && lastActivity_ > pingSentAt_) pingOut_ = false;
  if (pingOut_ && now >= pingSentAt_ + timeout_) return Due::kDead;
  if (pingOut_ || now < lastActivity_ + idle_) return Due::kNothing;
  if (!listening) {
    // Moves deadline() ahead by idle_; otherwise it would stay in the past.
    lastActivity_ = now;
    return Due::kNothing;
  }
  pingOut_ = true;
  pingSentAt_ = now;
  return Due::kPing;
}

}  // namespace relay
