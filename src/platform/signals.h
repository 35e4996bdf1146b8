#pragma once
#include <functional>
#include <memory>

#include "base/context.h"

// The process context: a context that ends at the first interrupt,
// termination or hang-up signal (on Windows: Ctrl+C, Ctrl+Break, closing
// the console, log-off, shutdown). The watch absorbs later signals until
// it is destroyed, so a second Ctrl+C cannot cut short the undo of network
// changes.
// On Windows a hidden window also takes the session's end (log-off,
// shutdown), which a process that loads user32 is not told through its
// console handler. `onFirstSignal` runs once, just before the context ends.
// Create it while the process still has only one thread.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> onFirstSignal = {});
  ~SignalWatch();  // ends the watch and cancels the context
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  std::function<void()> onFirstSignal_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// While the network is changed (`changed`), Windows is asked to hold a
// log-off or shutdown and shown why, from the first change on: a windowless
// console process that sets no reason beforehand is ended about 5 s into
// the session's end, too soon for a slow undo. Nothing to do on Linux.
void holdSessionEnd(bool changed);

// Held by the undo of network changes from its start until its last line
// is written. A console close (or the session's end) found with a change
// noted or an undo under way waits for these to settle rather than for the
// whole program's end (the tunnel's teardown runs beside the undo): Windows
// ends the process about 5 s after the close whatever the handler does,
// and the handler lets go after durations().closeHold in any case. Nothing
// to do on Linux.
class UndoUnderWay {
 public:
  UndoUnderWay();
  ~UndoUnderWay();
  UndoUnderWay(const UndoUnderWay&) = delete;
  UndoUnderWay& operator=(const UndoUnderWay&) = delete;
};

// Called first in main. On Linux: a console write to a reader that went
// away fails with EPIPE instead of killing the process (the undo of network
// changes must still run), and the process makes no core dump, which would
// hold the access code; the soft descriptor limit is raised towards the
// hard one. Nothing to do on Windows.
void hardenProcess();
