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

// Lines carry text from outside (a relay's disconnect message, a target's
// error): control characters are shown as \xNN, so none can move the
// cursor, clear the console or forge a line of its own.
std::string escapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

void diagLine(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line = diagPrefix(std::chrono::system_clock::now());
  line += escapeControls(text);
  line += '\n';
  std::lock_guard lock(diagMutex());
  sink()(line);
}

DiagSink setDiagSink(DiagSink s) {
  std::lock_guard lock(diagMutex());
  DiagSink previous = std::move(sink());
  sink() = s ? std::move(s) : DiagSink(toStderr);
  return previous;
}
