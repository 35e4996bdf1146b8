/*
 * Joins host and port into one text and splits such text again. The split parts are views into the
 * caller's text, which must outlive them.
 */
#include "base/hostport.h"

#include <algorithm>

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string joinHostPort(std::string_view host, int64_t port) {
  return joinHostPort(host, std::to_string(port));
}

std::optional<HostPort> splitHostPort(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto count = [&](char c) { return std::ranges::count(s, c); };
  const std::string_view port = s.substr(colon + 1);
  if (!s.starts_with('[')) {
    // Without brackets a second colon leaves the border unclear, so "a:b:c" is refused.
    if (count(':') != 1 || count('[') != 0 || count(']') != 0) return std::nullopt;
    return HostPort{s.substr(0, colon), port};
  }
  // In "[::1]:22" the bracket closes at 4 and the last colon is at 5; in "[::1]" the last colon is
  // at 2, inside the host, so it is refused.
  const size_t close = s.find(']');
  if (count('[') != 1 || count(']') != 1 || close + 1 != colon) return std::nullopt;
  return HostPort{s.substr(1, close - 1), port};
}
