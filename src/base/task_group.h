#pragma once
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// Tasks on threads of their own, and a wait for all of them. A task's
// captured state is destroyed before the task counts as finished. Threads
// are joined, never detached: winpthreads can hand a new thread the state
// of one detached as it ended.
class TaskGroup {
 public:
  ~TaskGroup() { wait(); }

  void spawn(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    joinFinished();
    Task& task = tasks_.emplace_back();
    // The thread's last step takes mu_, so it sees task.thread assigned.
    task.thread = std::thread([this, &task, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard end(mu_);
      task.finished = true;
      idle_.notify_all();
    });
  }

  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] {
      joinFinished();
      return tasks_.empty();
    });
  }

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };

  // A finished task has let go of mu_ for good, so its join is immediate.
  void joinFinished() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (!it->finished) {
        ++it;
        continue;
      }
      it->thread.join();
      it = tasks_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<Task> tasks_;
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
