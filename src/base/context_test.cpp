/*
 * Checks how an end spreads between contexts, which reason survives, and what waiters and
 * callbacks see of it. Where an early end is expected, the sleep limit is far longer than the wait
 * should be, so a slow machine does not fail the test but a lost wakeup does.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.sleepFor(1ms));
}

TEST(Context, CancelEndsItAndItsChildrenButNotItsParent) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  // Cancelling the middle one of three shows both directions. The grandchild has ended before
  // cancel() returns, as callbacks run on the calling thread.
  child.cancel();
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err()->is(errCanceled));
  EXPECT_TRUE(child.err()->is(errCanceled));
}

TEST(Context, ParentEndingReachesChildWithParentsReason) {
  Context parent = Context::background().withTimeout(20ms);
  Context child = parent.withCancel();
  child.wait();
  EXPECT_TRUE(child.err()->is(errDeadlineExceeded));
  child.cancel();  // the first reason stays
  EXPECT_TRUE(child.err()->is(errDeadlineExceeded));
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  Context ctx = Context::background().withTimeout(-1s);
  // The deadline thread ends this one, so the test waits instead of asking done() right away.
  EXPECT_TRUE(ctx.sleepFor(10s));
  EXPECT_TRUE(ctx.err()->is(errDeadlineExceeded));
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  Context parent = Context::background().withTimeout(10ms);
  Context child = parent.withTimeout(1h);
  // The child holds a copy of the parent's time point, so the two compare exactly equal.
  EXPECT_EQ(child.deadline(), parent.deadline());
  EXPECT_TRUE(child.sleepFor(10s));
}

TEST(Context, SleepReturnsEarlyOnCancelFromAnotherThread) {
  Context ctx = Context::background().withCancel();
  std::jthread canceller([ctx] { ctx.cancel(); });
  EXPECT_TRUE(ctx.sleepFor(1h));
}

TEST(Context, OnDoneRunsOnceAndNotAfterRegistrationIsDropped) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> kept = 0, dropped = 0;
  auto keep = ctx.onDone([&] { ++kept; });
  ctx.onDone([&] { ++dropped; }).reset();
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}
