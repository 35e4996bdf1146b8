/*
 * Spreads one end signal down a tree of contexts. A state's reason is set once under its mutex;
 * setting it wakes the waiters and then runs the registered callbacks. A child is a callback in
 * its parent's state, so an end travels down and never up. Deadlines enter by the same door: one
 * detached thread sleeps until the earliest and ends that state. That thread and the parents hold
 * weak references, so neither keeps a context alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

const Error errCanceled("context canceled");
const Error errDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  const Error* reason = nullptr;
  std::optional<Clock::time_point> deadline;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long nextId = 1;
  bool cancellable = true;
  Registration fromParent;  // keeps this state listening to its parent

  // The first reason stays; a later call returns before touching anything. Callbacks run after the
  // lock is released: one may drop the last reference to a child, whose registration then locks
  // this same mutex to erase itself.
  void end(const Error* why) {
    std::map<unsigned long, std::function<void()>> toRun;
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = why;
      toRun.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : toRun) fn();
  }
};

namespace {

// One thread for all deadlines: it ends each context whose time has come.
class DeadlineService {
 public:
  static DeadlineService& get() {
    static DeadlineService* service = new DeadlineService;  // lives until exit
    return *service;
  }
  void add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(when, std::move(s));
    }
    // The new time may be earlier than the one the thread is sleeping towards, so it has to look
    // at the front again.
    cv_.notify_one();
  }

 private:
  DeadlineService() {
    std::thread([this] { run(); }).detach();
  }
  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto s = first->second.lock();
      pending_.erase(first);
      // Ending a state runs callbacks, which may add a deadline and so need mu_. The state may
      // also be destroyed here, so its reference goes before the lock is retaken.
      lock.unlock();
      if (s) s->end(&errDeadlineExceeded);
      s.reset();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> pending_;
};

}  // namespace

Context Context::background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->cancellable = false;
    return s;
  }();
  return Context(root);
}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    child->deadline = state_->deadline;
  }
  std::weak_ptr<State> weak = child;
  // Runs after the parent's reason is set, on the thread that set it or that
  // saw it set under the parent's lock, so reading it needs no lock here.
  State* parent = state_.get();
  // If this context has already ended, the callback runs inside onDone and the child is returned
  // ended.
  child->fromParent = onDone([weak, parent] {
    if (auto c = weak.lock()) c->end(parent->reason);
  });
  return Context(child);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context child = withCancel();
  {
    std::lock_guard lock(child.state_->mu);
    // A parent due in 10 ms ends a child asked for 1 h, so no second entry is queued.
    if (child.state_->deadline && *child.state_->deadline <= deadline) return child;
    child.state_->deadline = deadline;
  }
  DeadlineService::get().add(deadline, child.state_);
  return child;
}

void Context::cancel() const {
  if (state_->cancellable) state_->end(&errCanceled);
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (!state_->reason) return std::nullopt;
  return *state_->reason;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->reason != nullptr; });
}

bool Context::sleepFor(Clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->reason != nullptr; });
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  // Check and insertion share one lock, so an end cannot slip between them and leave fn unrun.
  if (state_->reason) {
    lock.unlock();
    fn();
    return {};
  }
  unsigned long id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::Registration::reset() {
  // Once end() has swapped the map out there is nothing to erase, and this does not wait for a
  // callback already on its way.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}
