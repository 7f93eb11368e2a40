/*
 * Checks the delays between connection attempts: they double after each failure up to a maximum
 * and return to the first delay after a connection that lasted. Backoff's own delays are exact, so
 * the tests compare whole sequences; the random part is the separate function jitter, checked by
 * its bounds.
 */
#include "internal/relayclient/backoff.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;
using relayclient::Backoff;
using relayclient::jitter;
using std::chrono::nanoseconds;

// Takes the Backoff by reference, so the caller can go on from the state these attempts leave
// behind.
std::vector<nanoseconds> failedAttempts(Backoff& backoff, int n) {
  std::vector<nanoseconds> delays;
  for (int i = 0; i < n; ++i) delays.push_back(backoff.afterFailedAttempt());
  return delays;
}

TEST(Backoff, DefaultsDoubleFromOneSecondUpToThirty) {
  // Zero and negative arguments both select the defaults, 1 s and 30 s. The sixth delay would be
  // 32 s and is cut to 30 s.
  Backoff backoff(0ns, -1ns);
  const std::vector<nanoseconds> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(failedAttempts(backoff, 8), expected);
}

TEST(Backoff, StartsOverAfterARegisteredConnectionThatLasted) {
  Backoff backoff(1s, 30s);
  // Six failures reach the 30 s maximum, so the 1 s that follows can only come from starting over.
  // That 1 s counts as the first delay, hence 2 s next.
  failedAttempts(backoff, 6);
  EXPECT_EQ(backoff.afterConnection(2s), 1s);
  EXPECT_EQ(backoff.afterFailedAttempt(), 2s);
  EXPECT_EQ(backoff.afterFailedAttempt(), 4s);
  // A relay that keeps each connection for a while and then drops it is
  // retried at the first delay every time.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(backoff.afterConnection(1h), 1s);
}

// The limit itself counts as lasting: 1999 ms makes the delay grow, 2 s resets it. A negative
// duration is treated as a short one.
TEST(Backoff, ConnectionEndedWithinTwoSecondsCountsAsAFailedAttempt) {
  struct Case {
    const char* name;
    std::vector<nanoseconds> lasted;  // one registered connection after another
    std::vector<nanoseconds> delays;
  };
  const std::vector<Case> cases = {
      {"closed at once, every time",
       {0ns, 0ns, 0ns, 0ns, 0ns, 0ns, 0ns},
       {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"just short of two seconds", {1999ms, 1999ms, 1999ms}, {1s, 2s, 4s}},
      {"one that lasted starts over", {10ms, 500ms, 1s, 2s, 0ns, 0ns}, {1s, 2s, 4s, 1s, 2s, 4s}},
      {"a clock that went backwards", {-1s, -1s}, {1s, 2s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backoff backoff(0ns, 0ns);
    std::vector<nanoseconds> delays;
    for (nanoseconds lasted : c.lasted) delays.push_back(backoff.afterConnection(lasted));
    EXPECT_EQ(delays, c.delays);
  }
  // Short connections and failed dials grow one and the same delay.
  Backoff mixed(1s, 30s);
  // The 100 ms connection takes the 2 s step between two failed attempts, and one of exactly
  // kShortConnection resets the delay.
  EXPECT_EQ(mixed.afterFailedAttempt(), 1s);
  EXPECT_EQ(mixed.afterConnection(100ms), 2s);
  EXPECT_EQ(mixed.afterFailedAttempt(), 4s);
  EXPECT_EQ(mixed.afterConnection(relayclient::kShortConnection), 1s);
}

TEST(Backoff, FirstDelayIsTheInitialOneEvenAboveTheMaximum) {
  // The maximum applies only to later delays: 10 s is given as it is, then the doubled 20 s is cut
  // to 5 s.
  Backoff backoff(10s, 5s);
  const std::vector<nanoseconds> expected = {10s, 5s, 5s, 5s};
  EXPECT_EQ(failedAttempts(backoff, 4), expected);
  EXPECT_EQ(backoff.afterConnection(1min), 10s);
  EXPECT_EQ(backoff.afterFailedAttempt(), 5s);
}

TEST(Backoff, HugeDelaysDoNotOverflow) {
  // One more than half the maximum, rounded down: doubling it would exceed the largest value by 1
  // ns, so the second delay must stop at the maximum.
  const nanoseconds huge = nanoseconds::max() / 2 + 1ns;
  Backoff backoff(huge, nanoseconds::max());
  EXPECT_EQ(backoff.afterFailedAttempt(), huge);
  EXPECT_EQ(backoff.afterFailedAttempt(), nanoseconds::max());
  EXPECT_EQ(backoff.afterFailedAttempt(), nanoseconds::max());
}

TEST(Backoff, JitterSpreadsFromHalfToTheWholeDelay) {
  std::mt19937_64 random(7);
  for (nanoseconds delay : {nanoseconds(1s), nanoseconds(30s), 3ns, 1ns}) {
    const auto half = nanoseconds(delay.count() / 2);
    for (int i = 0; i < 2000; ++i) {
      const nanoseconds wait = jitter(delay, random);
      EXPECT_GE(wait, half);
      // Compared with twice the half, not the delay, because the halving rounds down: 1 ns has a
      // half of 0, so only a wait of 0 passes.
      EXPECT_LE(wait, half * 2);
    }
  }
  // Both ends are reachable: 3 ns gives a half of 1 ns and waits of 1 or 2 ns.
  std::set<nanoseconds::rep> seen;
  for (int i = 0; i < 200; ++i) seen.insert(jitter(3ns, random).count());
  EXPECT_EQ(seen, (std::set<nanoseconds::rep>{1, 2}));

  EXPECT_EQ(jitter(0ns, random), 0ns);
  EXPECT_EQ(jitter(-5s, random), 0ns);
}

}  // namespace
