#pragma once
// The tunnel's diagnostic lines: whole lines on standard error, each with
// the local date and time in front ("2006/01/02 15:04:05 "). They bypass
// the output log, so they reach neither the page nor the report file.
#include <fmt/printf.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

// Writes `text` as one line (a line feed is added when missing), safe from
// several threads at once; control characters in it are escaped as \xNN.
void diagLine(std::string_view text);

// `text` with each control character (below 0x20, and 0x7f) as \xNN: for
// text from outside that goes to the console.
std::string escapeControls(std::string_view text);

// printf-style: diagf("Cannot reach %s: %s", target, err).
template <typename... Args>
void diagf(std::string_view format, const Args&... args) {
  diagLine(fmt::sprintf(format, args...));
}

// "2006/01/02 15:04:05 " for the local time of `t`.
std::string diagPrefix(std::chrono::system_clock::time_point t);

// Where finished lines go (standard error unless replaced); returns the
// previous sink. Tests capture the lines this way.
using DiagSink = std::function<void(std::string_view line)>;
DiagSink setDiagSink(DiagSink sink);
