#pragma once
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// Tasks on threads of their own, and a wait for all of them. A task's
// captured state is destroyed before the task counts as finished. A wait
// also joins the threads of finished tasks, so their thread-local state
// (OpenSSL's error queue of a TLS probe) is gone when it returns; spawn
// joins those finished since. A thread detached by its creator right after
// the start crashed under Wine with a null start state.
class TaskGroup {
 public:
  ~TaskGroup() { wait(); }

  void spawn(std::function<void()> fn) {
    std::list<std::thread> finished;
    {
      std::lock_guard lock(mu_);
      finished.swap(done_);
      auto task = tasks_.emplace(tasks_.end());
      // The thread's last step takes mu_, so it finds *task assigned.
      *task = std::thread([this, task, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;
        std::lock_guard end(mu_);
        done_.splice(done_.end(), tasks_, task);
        idle_.notify_all();
      });
    }
    joinAll(finished);
  }

  void wait() {
    std::list<std::thread> finished;
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [&] { return tasks_.empty(); });
      finished.swap(done_);
    }
    joinAll(finished);
  }

 private:
  // Threads past their last step under mu_: each join waits only for the
  // thread's exit.
  static void joinAll(std::list<std::thread>& threads) {
    for (auto& t : threads) t.join();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::thread> tasks_;  // running
  std::list<std::thread> done_;   // finished, not yet joined
};

// Tasks that a caller stopped waiting for (a probe given up when its
// context ended) go on here until their own time limits. Never destroyed:
// the process may end with some still running.
inline TaskGroup& backgroundTasks() {
  static auto* tasks = new TaskGroup;
  return *tasks;
}

// Waits until every background task has ended, so that none is inside a
// library (libcurl, a connect) while the process shuts down.
inline void waitForBackgroundTasks() { backgroundTasks().wait(); }
