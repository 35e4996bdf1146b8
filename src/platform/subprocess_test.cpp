#include "platform/subprocess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

#include "net/windows_commands.h"
#include "test_child_path.h"

namespace {

std::vector<std::string> decodeHexLines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\n') {
      out.push_back(cur);
      cur.clear();
      ++i;
      continue;
    }
    cur += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// Every argument must reach the child exactly as one argument; on Windows
// this goes through the command-line quoting and the child's own parsing.
TEST(RunProcess, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "quote\"inside",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing two\\\\",
      "C:\\Program Files\\",
      "\\\"",
      "a\\\\\"b",
      " leading space",
      "tab\tand\nnewline",
      "name=Ethernet 2",
      "'Bob''s USB'",
      "%PATH% ^& | < > ;",
      "ünïcödé Ethernet ✓ 𝄞 Адаптер",
      sharingScript("Bob's \"USB\"\\", "Wi-Fi \"2\"", true),
  };
  std::vector<std::string> withMode = {"args"};
  withMode.insert(withMode.end(), args.begin(), args.end());
  Result<Finished> run = runProcess(testChildPath(), withMode, Collect::Stdout);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->ok()) << run->status();
  EXPECT_EQ(decodeHexLines(run->Output), args);
}

TEST(RunProcess, CollectsTheChosenStreams) {
  const std::vector<std::string> ops = {"run", "1=out one\n", "2=err\n", "1=out two\n", "exit=7"};
  Result<Finished> both = runProcess(testChildPath(), ops, Collect::Combined);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->Output, "out one\nerr\nout two\n") << "interleaved in order";
  EXPECT_EQ(both->ExitCode, 7);
  EXPECT_FALSE(both->ok());
  EXPECT_EQ(both->status(), "exit status 7");

  Result<Finished> out = runProcess(testChildPath(), ops, Collect::Stdout);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Output, "out one\nout two\n");
}

// More output on both streams than a pipe holds must not stall the child.
// Console programs write in the OEM code page on Windows (850 on a German
// Windows, 437 on an English one; both put ü at 0x81); the log holds UTF-8.
TEST(RunProcess, OutputReachesTheLogAsUtf8) {
#ifdef _WIN32
  const UINT oem = GetOEMCP();
  if (oem != 437 && oem != 850) GTEST_SKIP() << "OEM code page " << oem;
#endif
  struct Case {
    const char* hex;
    std::string windows, posix;
  } cases[] = {
      {"81626572",
       "\xC3\xBC"
       "ber",
       "\x81"
       "ber"},  // OEM ü
      {"c3bc6265720a",
       "\xC3\xBC"
       "ber\n",
       "\xC3\xBC"
       "ber\n"},                                               // already UTF-8: kept
      {"4552524f523a2082", "ERROR: \xC3\xA9", "ERROR: \x82"},  // OEM é
  };
  for (const Case& c : cases) {
    auto run = runProcess(testChildPath(), {"run", std::string("1hex=") + c.hex}, Collect::Stdout);
    ASSERT_TRUE(run) << run.error().message();
#ifdef _WIN32
    EXPECT_EQ(run->Output, c.windows) << c.hex;
#else
    EXPECT_EQ(run->Output, c.posix) << c.hex;
#endif
  }
}

TEST(RunProcess, LargeOutput) {
  Result<Finished> run = runProcess(testChildPath(), {"run", "big=300000"}, Collect::Combined);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->ok()) << run->status();
  EXPECT_EQ(run->Output.size(), 600000u);
  EXPECT_EQ(run->Output.substr(0, 2000), std::string(1000, 'o') + std::string(1000, 'e'));
}

// A command that never ends must not hold the program: it is ended at its
// limit, and the result says so.
TEST(RunProcess, ChildThatNeverEndsIsEndedAtItsLimit) {
  const auto limit = std::chrono::milliseconds(300);
  Result<Finished> run = runProcess(testChildPath(), {"run", "hang"}, Collect::Combined, limit);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->TimedOut, limit);
  EXPECT_FALSE(run->ok());
  EXPECT_EQ(run->status(), "no answer within 300ms, ended");

  Result<Finished> quick =
      runProcess(testChildPath(), {"run", "1=done\n", "exit=4"}, Collect::Combined, limit * 100);
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(quick->TimedOut.count(), 0);
  EXPECT_EQ(quick->ExitCode, 4);
}

#ifdef _WIN32
// What the child started goes with it (PowerShell's own children, a
// service control call), also when it holds the output open. The limit
// leaves the child ample time to start the grandchild and say so.
TEST(RunProcess, LimitEndsWhatTheChildStarted) {
  // A grandchild left alive keeps the output open and the run waiting: the
  // test then fails instead of hanging.
  std::promise<void> returned;
  std::thread guard([ended = returned.get_future()] {
    if (ended.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
    std::fputs("runProcess still waits for the grandchild's output\n", stderr);
    std::_Exit(1);
  });
  Result<Finished> run = runProcess(testChildPath(), {"run", "grandchild"}, Collect::Combined,
                                    std::chrono::seconds(5));
  returned.set_value();
  guard.join();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_GT(run->TimedOut.count(), 0) << run->status() << ": " << run->Output;
  ASSERT_TRUE(run->Output.starts_with("grandchild=")) << run->Output;
  const DWORD pid = std::stoul(run->Output.substr(11));
  ASSERT_NE(pid, 0u) << "the grandchild was started";
  HANDLE grandchild = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (grandchild) {
    // A guard against a hang, not a measurement: ended means signalled.
    EXPECT_EQ(WaitForSingleObject(grandchild, 10000), WAIT_OBJECT_0) << "the grandchild lives on";
    CloseHandle(grandchild);
  }
}
#endif

TEST(RunProcess, StartFailureIsAnError) {
  Result<Finished> run = runProcess("tolvaris-no-such-program", {}, Collect::Combined);
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().message().find("tolvaris-no-such-program"), std::string::npos);
}

}  // namespace

#ifndef _WIN32
#include <signal.h>

// The signal watch blocks SIGINT and SIGTERM and the process ignores
// SIGPIPE; a child must start with neither, or a dnsmasq ignores SIGTERM.
TEST(RunProcess, ChildrenStartWithDefaultSignals) {
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  auto result =
      runProcess("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, Collect::Combined);
  signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(result.has_value());
  auto mask = [&](const std::string& name) {
    size_t at = result->Output.find(name + ":\t");
    return at == std::string::npos
               ? ~0ull
               : std::stoull(result->Output.substr(at + name.size() + 2), nullptr, 16);
  };
  const unsigned long long ours =
      (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGPIPE - 1));
  EXPECT_EQ(mask("SigBlk") & ours, 0u) << result->Output;
  EXPECT_EQ(mask("SigIgn") & ours, 0u) << result->Output;
}
#endif
