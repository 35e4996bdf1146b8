// The session-end window of the Windows signal watch, under Wine: log-off
// and shutdown reach a process that loads user32 only as window messages.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

namespace {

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
