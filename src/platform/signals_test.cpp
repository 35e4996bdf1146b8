// The session-end window of the Windows signal watch, under Wine: log-off
// and shutdown reach a process that loads user32 only as window messages.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "base/durations.h"

namespace {

// The close event raised in this process as the console host raises it: a
// thread at kernelbase's CtrlRoutine, which runs the handlers. (Under Wine
// nothing ends the process after them.)
HANDLE raiseClose() {
  HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
  FARPROC routine = kernelbase ? GetProcAddress(kernelbase, "CtrlRoutine") : nullptr;
  if (!routine) return nullptr;
  auto start = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine));
  return CreateThread(nullptr, 0, start,
                      reinterpret_cast<void*>(static_cast<DWORD_PTR>(CTRL_CLOSE_EVENT)), 0,
                      nullptr);
}

bool ended(HANDLE thread, DWORD ms) { return WaitForSingleObject(thread, ms) == WAIT_OBJECT_0; }

// The handler lets Windows end the process once the undo has cleared its
// record and written its last line, not at the program's end (the tunnel's
// teardown, still running beside it).
TEST(SignalWatch, ConsoleCloseIsHeldUntilTheUndoHasEnded) {
  SignalWatch watch;
  holdSessionEnd(true);
  HANDLE closing = raiseClose();
  ASSERT_NE(closing, nullptr) << "CreateThread(CtrlRoutine): error " << GetLastError();
  watch.context().wait();
  {
    UndoUnderWay undo;
    holdSessionEnd(false);
    EXPECT_FALSE(ended(closing, 0)) << "let go before the undo's last line";
  }
  EXPECT_TRUE(ended(closing, 30000)) << "still held once the undo had ended";
  CloseHandle(closing);
}

// An undo that cannot finish (its record stays) holds the close no longer
// than the hold's limit; with nothing noted, the close waits for the
// program's end, which undoes whatever an action had just begun.
TEST(SignalWatch, ConsoleCloseIsLetGoAtTheLimitOrTheProgramsEnd) {
  const Durations saved = durations();
  durations().closeHold = std::chrono::milliseconds(200);
  {
    SignalWatch watch;
    holdSessionEnd(true);
    HANDLE closing = raiseClose();
    ASSERT_NE(closing, nullptr);
    EXPECT_TRUE(ended(closing, 30000)) << "held past the limit";
    CloseHandle(closing);
    holdSessionEnd(false);
  }
  durations() = saved;
  HANDLE closing = nullptr;
  {
    SignalWatch watch;
    closing = raiseClose();
    ASSERT_NE(closing, nullptr);
    watch.context().wait();
    EXPECT_FALSE(ended(closing, 0)) << "let go before the program's end";
  }
  EXPECT_TRUE(ended(closing, 30000)) << "held after the program's end";
  CloseHandle(closing);
}

TEST(SignalWatch, SessionEndStartsTheStopAtOnce) {
  std::atomic<int> said{0};
  SignalWatch watch([&] { ++said; });
  HWND window = FindWindowW(L"TolvarisRescueSessionEnd", nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(watch.context().done());
  for (int i = 0; i < 2; ++i) {
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK,
                                    10000, &answer));
    EXPECT_EQ(answer, TRUE) << "the session may end; the undo has begun";
  }
  EXPECT_TRUE(watch.context().done());
  EXPECT_EQ(said, 1) << "said once, at the first signal";
}

}  // namespace
