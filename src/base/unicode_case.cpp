#include "base/unicode_case.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace {

struct CaseRange {
  char32_t lo, hi;
  int32_t delta;
  uint32_t stride;  // 2: only every second code point from lo maps
};

constexpr CaseRange kUpperTable[] = {
#include "base/upper_table.inc"
};
constexpr CaseRange kLowerTable[] = {
#include "base/lower_table.inc"
};

template <size_t N>
char32_t lookUp(const CaseRange (&table)[N], char32_t c) {
  // The last range starting at or below c is the only one that can hold it.
  const auto* next = std::upper_bound(std::begin(table), std::end(table), c,
                                      [](char32_t v, const CaseRange& r) { return v < r.lo; });
  if (next == std::begin(table)) return c;
  const CaseRange& r = *std::prev(next);
  if (c > r.hi || (c - r.lo) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

}  // namespace

char32_t simpleUpper(char32_t c) { return lookUp(kUpperTable, c); }
char32_t simpleLower(char32_t c) { return lookUp(kLowerTable, c); }

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    const bool invalid = r.value == kReplacementChar && r.width == 1;
    if (invalid)
      out += s[0];
    else
      appendRune(out, simpleLower(r.value));
    s.remove_prefix(r.width);
  }
  return out;
}
