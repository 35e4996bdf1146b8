#include "log/output.h"

#include <chrono>

OutputLog::OutputLog(Console console) : console_(std::move(console)) {}

// A file that cannot be opened is kept as a failure, as a failed write is:
// the person is told where the report should have gone, not nothing.
void OutputLog::openReport(const std::string& folder) {
  reportPath_ = joinPath(folder, kReportFileName);
  auto opened = AppendFile::open(reportPath_);
  if (!opened) {
    reportFailure_ = opened.error().message();
    return;
  }
  report_ = std::move(*opened);
  writeReport(runHeader(std::chrono::system_clock::now()));
}

// A file with a gap would read as complete: after the first failed write
// (a full disk) nothing more goes to it, and the failure is kept.
void OutputLog::writeReport(std::string_view text) {
  if (!report_) return;
  if (Status written = report_->write(text); !written) {
    reportFailure_ = written.error().message();
    report_.reset();
  }
}

std::optional<std::string> OutputLog::reportFailure() const {
  std::lock_guard lock(mu_);
  return reportFailure_;
}

void OutputLog::write(std::string_view text) {
  std::lock_guard lock(mu_);
  log_ += text;
  writeReport(text);
  // Queued under the lock, so the console keeps the log's order.
  console_.post(text);
}

void OutputLog::consoleOnly(std::string_view text) {
  std::lock_guard lock(mu_);
  console_.post(text);
}

bool OutputLog::drainConsole(std::chrono::milliseconds limit) { return console_.drain(limit); }

std::string OutputLog::logText() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::pair<std::string, size_t> OutputLog::logTail(size_t from) const {
  std::lock_guard lock(mu_);
  if (from >= log_.size()) return {std::string(), log_.size()};
  return {log_.substr(from), log_.size()};
}

std::string OutputLog::reportPath() const {
  std::lock_guard lock(mu_);
  return reportPath_;
}

std::string runHeader(std::chrono::system_clock::time_point now) {
  return fmt::format("\n=== {} ===\n", utcStamp(now));
}

std::string utcStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss time{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

OutputLog& output() {
  // Never destroyed: its console writer may be stuck in a write that only
  // the end of the process ends.
  static OutputLog* log = new OutputLog(writeStdout);
  return *log;
}

void openReport() {
  if (auto exe = executablePath()) output().openReport(parentFolder(*exe));
}
