/*
 * Keeps the one set of waiting times, built on first use, and prints durations.
 */
#include "base/durations.h"

#include <fmt/format.h>

Durations& durations() {
  static Durations d;
  return d;
}

std::string durationText(std::chrono::milliseconds d) {
  // Zero counts as whole seconds: 0 gives "0s", while 1500 gives "1500ms".
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}
