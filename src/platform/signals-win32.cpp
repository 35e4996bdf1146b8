#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/durations.h"
#include "platform/signals.h"

namespace {
std::optional<Context> watched;
std::function<void()>* firstSignal = nullptr;
std::atomic<bool> signalled{false};

// What a held close or session end waits for; guarded by settleMu.
std::mutex settleMu;
std::condition_variable settled;
bool watchEnded = false;  // the program's own end is done
bool changeNoted = false;
int undosRunning = 0;

void updateSettle(const std::function<void()>& change) {
  {
    std::lock_guard lock(settleMu);
    change();
  }
  settled.notify_all();
}

// Whether a change is noted or an undo under way: read before the stop
// begins, so that the undo the stop sets off counts.
bool undoPending() {
  std::lock_guard lock(settleMu);
  return changeNoted || undosRunning > 0;
}

// Until the program has ended its watch or, when `pending`, until no change
// is noted and no undo runs; at most `limit` when given. Nothing pending may
// mean an action is making its first change: the program's end undoes it.
void awaitUndo(bool pending, std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock lock(settleMu);
  auto done = [&] { return watchEnded || (pending && !changeNoted && undosRunning == 0); };
  if (limit)
    settled.wait_for(lock, *limit, done);
  else
    settled.wait(lock, done);
}

// Starts the shutdown at once, whichever way the end came.
void beginStop() {
  if (signalled.exchange(true)) return;
  if (firstSignal && *firstSignal) (*firstSignal)();
  if (watched) watched->cancel();
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  const bool pending = undoPending();
  beginStop();
  // Windows ends the process once this returns, or about 5 s after the
  // close event whatever this handler does: holding it gives the undo that
  // time, and no more is of use.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    awaitUndo(pending, durations().closeHold);
  return TRUE;
}

constexpr wchar_t kWindowClass[] = L"TolvarisRescueSessionEnd";
constexpr wchar_t kHoldReason[] = L"Restoring the network settings";
// Applies holdWanted on the window's own thread, as Windows requires.
constexpr UINT kHoldMessage = WM_APP + 1;
std::atomic<HWND> sessionWindow{nullptr};
std::atomic<bool> holdWanted{false};

void applyHold(HWND window) {
  if (holdWanted)
    ShutdownBlockReasonCreate(window, kHoldReason);
  else
    ShutdownBlockReasonDestroy(window);
}

LRESULT CALLBACK onWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      // Say why the shutdown waits; the undo starts now, not at WM_ENDSESSION.
      ShutdownBlockReasonCreate(window, kHoldReason);
      beginStop();
      return TRUE;
    case WM_ENDSESSION:
      if (wparam) {
        const bool pending = undoPending();
        beginStop();
        // Once this returns the process may end at any moment.
        awaitUndo(pending, std::nullopt);
      }
      ShutdownBlockReasonDestroy(window);
      return 0;
    case kHoldMessage:
      applyHold(window);
      return 0;
    case WM_CLOSE:
      sessionWindow = nullptr;
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// A hidden top-level window: message-only windows get no broadcasts.
void runSessionWindow(std::atomic<HWND>* made, HANDLE ready) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW cls{};
  cls.lpfnWndProc = onWindowMessage;
  cls.hInstance = instance;
  cls.lpszClassName = kWindowClass;
  RegisterClassW(&cls);
  HWND window = CreateWindowExW(0, kWindowClass, L"Tolvaris rescue", WS_OVERLAPPED, 0, 0, 0, 0,
                                nullptr, nullptr, instance, nullptr);
  *made = window;
  SetEvent(ready);
  if (!window) return;
  sessionWindow = window;
  if (holdWanted) applyHold(window);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}
}  // namespace

struct SignalWatch::Impl {
  std::atomic<HWND> window{nullptr};
  std::thread thread;
};

SignalWatch::SignalWatch(std::function<void()> onFirstSignal)
    : ctx_(Context::background().withCancel()),
      onFirstSignal_(std::move(onFirstSignal)),
      impl_(new Impl) {
  watched = ctx_;
  firstSignal = &onFirstSignal_;
  signalled = false;
  updateSettle([] { watchEnded = false; });
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl_->thread = std::thread(runSessionWindow, &impl_->window, ready);
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
}

SignalWatch::~SignalWatch() {
  // A held close event's handler is let go first: handlers may run under
  // the lock that SetConsoleCtrlHandler takes (Wine's do). Once it returns
  // Windows may end the process; the undo is done by now.
  updateSettle([] { watchEnded = true; });
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  ctx_.cancel();
  if (HWND window = impl_->window) PostMessageW(window, WM_CLOSE, 0, 0);
  impl_->thread.join();
  firstSignal = nullptr;
}

void holdSessionEnd(bool changed) {
  holdWanted = changed;
  if (HWND window = sessionWindow) PostMessageW(window, kHoldMessage, 0, 0);
  updateSettle([changed] { changeNoted = changed; });
}

UndoUnderWay::UndoUnderWay() {
  updateSettle([] { ++undosRunning; });
}

UndoUnderWay::~UndoUnderWay() {
  updateSettle([] { --undosRunning; });
}

void hardenProcess() {}
