// The machine number parse accepts exactly an optional sign, decimal digits
// and a number of the site plan; checked against a plain reference.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/machine_number.h"

namespace {
bool reference(std::string_view s, int64_t& n) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 1000) v = 1000;  // far outside the plan; keeps the arithmetic small
  }
  n = negative ? -v : v;
  return n >= 1 && n <= 50;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = parseMachineNumber(text);
  int64_t want = 0;
  bool ok = reference(text, want);
  if (ok != got.has_value()) __builtin_trap();
  if (ok && *got != want) __builtin_trap();
  if (!ok && got.error().message() != "Please enter the machine number given by support.")
    __builtin_trap();
  return 0;
}
