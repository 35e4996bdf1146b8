#pragma once
// gmock's MatchesRegex uses a tiny regex dialect on Windows; this one is
// std::regex (ECMAScript) on every platform.
#include <gmock/gmock.h>

#include <regex>

MATCHER_P(FullyMatches, pattern, "matches /" + std::string(pattern) + "/") {
  return std::regex_match(std::string(arg), std::regex(pattern));
}

MATCHER_P(HasMatch, pattern, "has a match of /" + std::string(pattern) + "/") {
  return std::regex_search(std::string(arg), std::regex(pattern));
}
