#pragma once
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// Tasks on threads of their own, and a wait for all of them. A task's
// captured state is destroyed before the task counts as finished. Each
// thread detaches itself once its task is done: detached by its creator
// right after the start, one crashed under Wine with a null start state.
class TaskGroup {
 public:
  ~TaskGroup() { wait(); }

  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    auto task = tasks_.emplace(tasks_.end());
    // The thread's last step takes mu_, so it finds *task assigned.
    *task = std::thread([this, task, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard end(mu_);
      task->detach();
      tasks_.erase(task);
      idle_.notify_all();
    });
  }

  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return tasks_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::thread> tasks_;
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
