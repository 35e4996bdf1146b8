#include "upper.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace rescuecode {
namespace {

struct UpperRange {
  char32_t lo, hi;
  int32_t delta;
  uint32_t stride;  // 2: only every second code point from lo maps
};

constexpr UpperRange upperTable[] = {
#include "upper_table.inc"
};

}  // namespace

char32_t simpleUpper(char32_t c) {
  // The last range starting at or below c is the only one that can hold it.
  const auto* next = std::upper_bound(std::begin(upperTable), std::end(upperTable), c,
                                      [](char32_t v, const UpperRange& r) { return v < r.lo; });
  if (next == std::begin(upperTable)) return c;
  const UpperRange& r = *std::prev(next);
  if (c > r.hi || (c - r.lo) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

}  // namespace rescuecode
