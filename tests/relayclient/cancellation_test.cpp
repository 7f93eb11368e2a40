/*
 * Checks that cancelling a Context ends waits on it early and runs its registered callbacks, and
 * that a FrameQueue outlives a cancelled wait. A second thread cancels after 20 ms where the
 * test's own thread is blocked.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/relayclient/context.hpp"
#include "internal/relayclient/frame_queue.hpp"

namespace {

using namespace std::chrono_literals;
using relayclient::CancelCallback;
using relayclient::Context;
using relayclient::Frame;
using relayclient::FrameQueue;

TEST(Cancellation, SleepEndsEarlyWhenCancelled) {
  Context context;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    context.cancel();
  });
  // False means cancelled, true means the full time passed. Once cancelled, even a 1 ms sleep
  // gives false.
  EXPECT_FALSE(context.sleepFor(std::chrono::hours(1)));
  canceller.join();
  EXPECT_TRUE(context.cancelled());
  EXPECT_FALSE(context.sleepFor(1ms));
}

TEST(Cancellation, SleepThatRunsItsCourseGivesTrue) {
  Context context;
  EXPECT_TRUE(context.sleepFor(1ms));
  EXPECT_TRUE(context.sleepFor(0ns));
  EXPECT_FALSE(context.cancelled());
}

TEST(Cancellation, CallbacksRunOnCancelUnlessUnregistered) {
  Context context;
  int ran = 0;
  int removedRan = 0;
  CancelCallback kept(context, [&] { ++ran; });
  {
    // Leaves its scope before the cancellation, and its destructor takes the callback off the
    // context.
    CancelCallback removed(context, [&] { ++removedRan; });
  }
  context.cancel();
  // A second cancel runs nothing again, so `ran` stays at 1.
  context.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removedRan, 0);

  // Registered after the cancellation: runs at once.
  CancelCallback late(context, [&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Cancellation, QueueWaitEndsWithTheContextAndFramesStillCome) {
  FrameQueue queue;
  Context context;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    context.cancel();
  });
  EXPECT_FALSE(queue.Next(context));
  canceller.join();

  ASSERT_TRUE(queue.put(Frame{1, *base::PooledBuffer::copyOf(base::asBytes("hi"))}, nullptr));
  // Ending the queue keeps what is already in it: the next call still gets the frame, and the one
  // after gets nothing.
  queue.end();
  auto frame = queue.Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(base::asText(frame->Data), "hi");
  EXPECT_FALSE(queue.Next());
}

}  // namespace
