#include "log/diag_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex& diagMutex() {
  static std::mutex mu;
  return mu;
}

void toStderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

DiagSink& sink() {
  static DiagSink s = toStderr;
  return s;
}

}  // namespace

std::string diagPrefix(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &secs);
#else
  localtime_r(&secs, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  return stamp;
}

void diagLine(std::string_view text) {
  std::string line = diagPrefix(std::chrono::system_clock::now());
  line += text;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(diagMutex());
  sink()(line);
}

DiagSink setDiagSink(DiagSink s) {
  std::lock_guard lock(diagMutex());
  DiagSink previous = std::move(sink());
  sink() = s ? std::move(s) : DiagSink(toStderr);
  return previous;
}
