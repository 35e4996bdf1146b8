#pragma once
// How each step undoes its network change: at once when the step's context
// ends, so that a Stop or a closed window starts the undo first and the
// tunnel's teardown runs beside it, and otherwise when the step leaves the
// scope.
#include <functional>
#include <thread>

#include "base/context.h"

class UndoStep {
 public:
  // Runs `undo` once, on a thread of its own, as soon as ctx ends or this
  // is dropped.
  UndoStep(const Context& ctx, std::function<void()> undo);
  // Starts the undo unless it has started, and waits until it has ended.
  ~UndoStep();
  UndoStep(const UndoStep&) = delete;
  UndoStep& operator=(const UndoStep&) = delete;

 private:
  Context end_;
  std::thread thread_;
};
