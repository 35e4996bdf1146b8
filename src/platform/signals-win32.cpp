#include <windows.h>

#include <optional>

#include "platform/signals.h"

namespace {
std::optional<Context> watched;
HANDLE watchEnded = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  if (watched) watched->cancel();
  // Windows ends the process once this returns for these events: hold it
  // until the shutdown in main has undone the network changes.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(watchEnded, INFINITE);
  return TRUE;
}
}  // namespace

struct SignalWatch::Impl {};

SignalWatch::SignalWatch() : ctx_(Context::background().withCancel()), impl_(new Impl) {
  watched = ctx_;
  watchEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalWatch::~SignalWatch() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  ctx_.cancel();
  SetEvent(watchEnded);
}

void hardenProcess() {}
