#include "log/output.h"

#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "test_matchers.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path =
        fs::temp_directory_path() /
        ("output_test_" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
         "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string read(std::string_view name) const {
    std::ifstream in(path / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

}  // namespace

TEST(Output, WriteReachesEverySinkUnchanged) {
  TempDir dir;
  std::string console;
  OutputLog log([&](std::string_view t) { console += t; });
  log.openReport(dir.path.string());
  log.write("no line feed");
  log.write(", same line\n");
  ASSERT_TRUE(log.drainConsole(std::chrono::seconds(10)));
  EXPECT_EQ(console, "no line feed, same line\n");
  EXPECT_EQ(log.logText(), console) << "the run header is never in the log";
  std::string file = dir.read(kReportFileName);
  EXPECT_THAT(file, FullyMatches("\n=== [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z "
                                 "===\nno line feed, same line\n"));
  EXPECT_EQ(fs::path(log.reportPath()), dir.path / kReportFileName);
  EXPECT_EQ(log.reportFailure(), std::nullopt);
}

TEST(Output, TwoRunsAppendTwoHeadedRuns) {
  TempDir dir;
  for (std::string run : {"first\n", "second\n"}) {
    OutputLog log([](std::string_view) {});
    log.openReport(dir.path.string());
    log.write(run);
  }
  EXPECT_THAT(dir.read(kReportFileName),
              FullyMatches("\n=== [^\n]* ===\nfirst\n\n=== [^\n]* ===\nsecond\n"));
}

// A file that cannot be opened: the log and the console go on without a
// word at the start, and the failure is kept for the line that would say
// the report was saved, with the path it was meant for.
TEST(Output, UnopenableFileIsKeptAsAFailure) {
  TempDir dir;
  fs::create_directory(dir.path / "taken");
  fs::create_directory(dir.path / "taken" / kReportFileName);
  struct Case {
    fs::path folder;
    std::string failure;
  } cases[] = {
      {dir.path / "missing", "open: No such file or directory"},
      {dir.path / "taken", "open: Is a directory"},
  };
  for (const auto& c : cases) {
    std::string console;
    OutputLog log([&](std::string_view t) { console += t; });
    log.openReport(c.folder.string());
    log.write("still logged\n");
    EXPECT_EQ(fs::path(log.reportPath()), c.folder / kReportFileName);
    ASSERT_TRUE(log.drainConsole(std::chrono::seconds(10)));
    EXPECT_EQ(console, "still logged\n");
    EXPECT_EQ(log.logText(), "still logged\n");
#ifndef _WIN32
    EXPECT_EQ(log.reportFailure(), c.failure) << c.folder;
#else
    EXPECT_THAT(log.reportFailure().value_or(""), testing::StartsWith("CreateFileW: "));
#endif
  }
}

#ifndef _WIN32
// A full disk: the file takes nothing more, the log goes on, and the
// failure is kept for the line that would say the report was saved.
TEST(Output, FailedReportWriteIsKept) {
  TempDir dir;
  fs::create_symlink("/dev/full", dir.path / kReportFileName);
  OutputLog log([](std::string_view) {});
  log.openReport(dir.path.string());
  log.write("still logged\n");
  EXPECT_EQ(log.logText(), "still logged\n");
  EXPECT_EQ(log.reportFailure(), "write: No space left on device");
}
#endif

TEST(Output, RunHeaderFormat) {
  auto t = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(14) +
           std::chrono::minutes(5) + std::chrono::seconds(9) + std::chrono::milliseconds(700);
  EXPECT_EQ(runHeader(t), "\n=== 2025-03-01T14:05:09Z ===\n");
}

TEST(Output, ConcurrentWritersKeepOneOrderInEverySink) {
  TempDir dir;
  std::string console;
  OutputLog log([&](std::string_view t) { console += t; });
  log.openReport(dir.path.string());
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < 200; ++i) log.write(fmt::format("writer {} line {}\n", w, i));
      });
  }
  std::string file = dir.read(kReportFileName);
  ASSERT_TRUE(log.drainConsole(std::chrono::seconds(10)));
  EXPECT_EQ(console, log.logText());
  EXPECT_EQ(file.substr(file.find("===\n", 2) + 4), log.logText());
}

TEST(Output, SaylnSeparatesOperandsWithOneSpace) {
  EXPECT_EQ(joinLine("ERROR:", Error("it broke")), "ERROR: it broke\n");
  EXPECT_EQ(joinLine("Finished."), "Finished.\n");
  EXPECT_EQ(joinLine(""), "\n");
  EXPECT_EQ(joinLine("a", 3, std::string("b")), "a 3 b\n");
}

// A console that does not take text (a selection in the Windows console, a
// pipe nobody reads) must hold up neither writers nor readers of the log.
TEST(Output, BlockedConsoleHoldsUpNoWriterOrReader) {
  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, entered = false;
  std::string console;
  OutputLog log([&](std::string_view t) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    console += t;
  });
  log.openReport(dir.path.string());
  log.write("first\n");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });  // the console write is now stuck
  }
  log.consoleOnly("address\n");
  std::jthread other([&] { log.write("from another task\n"); });
  other.join();
  log.write("second\n");
  EXPECT_EQ(log.logText(), "first\nfrom another task\nsecond\n");
  EXPECT_THAT(dir.read(kReportFileName), testing::EndsWith("first\nfrom another task\nsecond\n"));
  EXPECT_FALSE(log.drainConsole(std::chrono::milliseconds(20)));
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(log.drainConsole(std::chrono::seconds(10)));
  EXPECT_EQ(console, "first\naddress\nfrom another task\nsecond\n");
}
