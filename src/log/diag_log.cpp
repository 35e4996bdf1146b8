#include "log/diag_log.h"

#include <ctime>
#include <mutex>

#include "log/console_writer.h"

namespace {

std::mutex& diagMutex() {
  static std::mutex mu;
  return mu;
}

// Through a writer of its own: a blocked console must not stop the tunnel
// thread that writes a line (its keepalives would stop with it).
void toStderr(std::string_view line) {
  static ConsoleWriter* writer = new ConsoleWriter(writeStderr);  // never destroyed
  writer->post(line);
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
