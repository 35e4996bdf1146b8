#pragma once
#include <fmt/format.h>
#include <fmt/printf.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "log/console_writer.h"
#include "platform/file.h"

// The one path of progress text: every write goes, atomically and in the
// same order, to the console, the in-memory log and the report file. The log
// and the file are written under the lock; the console gets the text through
// a writer of its own, so a console that blocks holds up nobody.
class OutputLog {
 public:
  using Console = std::function<void(std::string_view)>;
  explicit OutputLog(Console console);

  // Opens the report file in `folder` and writes the run header to it.
  // A file that cannot be opened is left out, its failure kept (and said
  // by whoever tells where the report went, not here).
  void openReport(const std::string& folder);
  void write(std::string_view text);
  std::string logText() const;
  // The log's length in bytes, and its text from byte `from` on (empty past
  // the end), read together so the pair is consistent.
  std::pair<std::string, size_t> logTail(size_t from) const;
  // Where the report file is, or was to be; empty before openReport.
  std::string reportPath() const;
  // Why the report file could not be opened or written, once that failed.
  std::optional<std::string> reportFailure() const;
  // Text for the console alone (the page address, the Enter prompt), in
  // order with the texts of `write`.
  void consoleOnly(std::string_view text);
  // Waits, at most `limit`, until the console has been given every text.
  bool drainConsole(std::chrono::milliseconds limit);

 private:
  ConsoleWriter console_;
  mutable std::mutex mu_;
  std::string log_;
  void writeReport(std::string_view text);

  std::optional<AppendFile> report_;
  std::string reportPath_;
  std::optional<std::string> reportFailure_;
};

inline constexpr std::string_view kReportFileName = "tolvaris-rescue-report.txt";

// RFC 3339 in UTC with whole seconds: 2025-03-01T14:05:09Z.
std::string utcStamp(std::chrono::system_clock::time_point t);
// "\n=== <utcStamp> ===\n"
std::string runHeader(std::chrono::system_clock::time_point now);

// The process-wide log, whose console is standard output.
OutputLog& output();

// The report file next to the executable.
void openReport();
inline void write(std::string_view text) { output().write(text); }
inline std::string logText() { return output().logText(); }
inline std::pair<std::string, size_t> logTail(size_t from) { return output().logTail(from); }
inline void consoleOnly(std::string_view text) { output().consoleOnly(text); }

// printf-style: say("Tolvaris rescue %s\n\n", version).
template <typename... Args>
void say(std::string_view format, const Args&... args) {
  write(fmt::sprintf(format, args...));
}

// An operand's default text form: an error by its message.
inline std::string_view textOf(const Error& e) { return e.message(); }
inline std::string_view textOf(std::string_view s) { return s; }
inline std::string_view textOf(const std::string& s) { return s; }
inline std::string_view textOf(const char* s) { return s; }
template <typename T>
requires std::is_arithmetic_v<T> std::string textOf(T v) { return fmt::format("{}", v); }

// The operands separated by single spaces, then a line feed.
template <typename... Args>
std::string joinLine(const Args&... args) {
  std::string line;
  const char* separator = "";
  ((line.append(separator).append(textOf(args)), separator = " "), ...);
  line.push_back('\n');
  return line;
}

template <typename... Args>
void sayln(const Args&... args) {
  write(joinLine(args...));
}
