#include "undo_step.h"

#include "platform/signals.h"

UndoStep::UndoStep(const Context& ctx, std::function<void()> undo) : end_(ctx.withCancel()) {
  thread_ = std::thread([end = end_, undo = std::move(undo)] {
    end.wait();
    // A held window close waits for this, not for the step's return.
    UndoUnderWay running;
    undo();
  });
}

UndoStep::~UndoStep() {
  end_.cancel();
  thread_.join();
}
