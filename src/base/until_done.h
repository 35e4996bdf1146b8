#pragma once
// Waiting for a blocking call that does not watch a context (a probe with a
// time limit of its own) only while the context lasts.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

// Runs fn on a task of its own and returns its result, or the context's
// error as soon as ctx ends. Then fn goes on alone as a background task
// until its own limit and its result is dropped: fn must own everything it
// touches.
template <typename T>
Result<T> untilDoneOr(const Context& ctx, std::function<T()> fn) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  backgroundTasks().spawn([shared, fn = std::move(fn)] {
    T r = fn();
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->cv.notify_all();
  });
  auto wake = ctx.onDone([shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->result.has_value() || ctx.done(); });
  if (shared->result) return std::move(*shared->result);
  return fail(*ctx.err());
}
