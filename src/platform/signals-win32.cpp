#include <windows.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/signals.h"

namespace {
std::optional<Context> watched;
std::function<void()>* firstSignal = nullptr;
std::atomic<bool> signalled{false};
HANDLE watchEnded = nullptr;

// Starts the shutdown at once, whichever way the end came.
void beginStop() {
  if (signalled.exchange(true)) return;
  if (firstSignal && *firstSignal) (*firstSignal)();
  if (watched) watched->cancel();
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  beginStop();
  // Windows ends the process about 5 s after the close event, whatever
  // this handler does; holding it gives the undo that time.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(watchEnded, INFINITE);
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
        beginStop();
        // Once this returns the process may end at any moment.
        WaitForSingleObject(watchEnded, INFINITE);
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
  watchEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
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
  SetEvent(watchEnded);
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  ctx_.cancel();
  if (HWND window = impl_->window) PostMessageW(window, WM_CLOSE, 0, 0);
  impl_->thread.join();
  firstSignal = nullptr;
}

void holdSessionEnd(bool changed) {
  holdWanted = changed;
  if (HWND window = sessionWindow) PostMessageW(window, kHoldMessage, 0, 0);
}

void hardenProcess() {}
