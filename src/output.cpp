#include "output.h"

#include <cstdio>
#include <ctime>

OutputLog::OutputLog(Console console) : console_(std::move(console)) {}

void OutputLog::openReport(const std::string& folder) {
  std::string path = joinPath(folder, reportFileName);
  report_ = AppendFile::open(path);
  if (!report_) return;
  reportPath_ = path;
  report_->write(runHeader(std::chrono::system_clock::now()));
}

void OutputLog::write(std::string_view text) {
  std::lock_guard lock(mu_);
  console_(text);
  log_ += text;
  if (report_) report_->write(text);
}

std::string OutputLog::logText() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::string OutputLog::reportPath() const {
  std::lock_guard lock(mu_);
  return reportPath_;
}

std::string runHeader(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return fmt::format("\n=== {} ===\n", stamp);
}

OutputLog& output() {
  static OutputLog log([](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
  return log;
}

void openReport() {
  if (auto exe = executablePath()) output().openReport(parentFolder(*exe));
}
