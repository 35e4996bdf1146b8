#pragma once
// One HTTP GET whose outcome becomes a line of the diagnostic report.
#include <chrono>
#include <cstddef>
#include <string>

// The most of an answer's body that fetch reads.
inline constexpr size_t kFetchBodyLimit = 16384;

// GETs url with a client made for this call alone: no proxy, no connection
// reuse, server certificates not checked, up to 10 redirects followed, the
// whole exchange within `limit`. Returns "HTTP <status>
// <body>" with the first kFetchBodyLimit bytes of the body, trimmed of white
// space at both ends, or "no answer" when no response arrived. A body cut
// off by an error or the time limit gives what arrived before it.
std::string fetch(const std::string& url, std::chrono::milliseconds limit);
