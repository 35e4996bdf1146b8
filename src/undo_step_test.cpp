#include "undo_step.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

// A Stop during support access: the undo must not wait for the step's
// return, which waits for the tunnel's teardown (here: for the undo).
TEST(UndoStep, StartsWhenTheContextEndsWhileTheStepIsStillBusy) {
  Context ctx = Context::background().withCancel();
  std::promise<void> undone;
  std::future<void> seen = undone.get_future();
  std::atomic<int> runs{0};
  {
    UndoStep step(ctx, [&] {
      ++runs;
      undone.set_value();
    });
    ctx.cancel();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the undo waited for the end of the step";
  }
  EXPECT_EQ(runs, 1);
}

// Every other way out: the undo runs when the step leaves the scope, once,
// and the scope is left only once it has ended.
TEST(UndoStep, RunsOnceAtTheEndOfTheScopeOtherwise) {
  for (bool ended : {false, true}) {
    Context ctx = Context::background().withCancel();
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    {
      UndoStep step(ctx, [&] {
        ++runs;
        std::this_thread::yield();
        finished = true;
      });
      if (ended) ctx.cancel();
    }
    EXPECT_EQ(runs, 1) << "context ended: " << ended;
    EXPECT_TRUE(finished) << "context ended: " << ended;
    EXPECT_EQ(ctx.done(), ended) << "the step's own context is left alone";
  }
}

}  // namespace
