#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

std::atomic<bool> threadStateGone{false};

// Per-thread state freed on the thread's exit, as OpenSSL's error queue is,
// slowly enough that a wait which does not join returns before it is gone.
struct SlowThreadState {
  ~SlowThreadState() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threadStateGone = true;
  }
};

TEST(TaskGroupTest, WaitReturnsOnceTheThreadsThreadLocalStateIsGone) {
  TaskGroup tasks;
  tasks.spawn([] {
    thread_local SlowThreadState state;
    (void)&state;
  });
  tasks.wait();
  EXPECT_TRUE(threadStateGone);
}

}  // namespace
