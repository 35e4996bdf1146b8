#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Tasks on threads of their own, and a wait for all of them. A task's
// captured state is destroyed before the task counts as finished.
class TaskGroup {
 public:
  ~TaskGroup() { wait(); }

  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
  }

  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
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
