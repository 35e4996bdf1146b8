/*
 * Reads the text as a signed number and then lets SiteFor decide whether it counts; every failure
 * gives the same error.
 */
#include "ui/machine_number.h"

#include <charconv>

#include "base/site.h"

Result<int64_t> parseMachineNumber(std::string_view text) {
  const Error wrong("Please enter the machine number given by support.");
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars takes a sign of its own: only a digit may follow ours.
  bool digitFirst = !digits.empty() && digits[0] >= '0' && digits[0] <= '9';
  // Without the check on end "7.0" would pass as 7; ec catches numbers too large for int64_t.
  if (!digitFirst || ec != std::errc() || end != digits.data() + digits.size()) return fail(wrong);
  if (text[0] == '-') n = -n;
  if (!SiteFor(n)) return fail(wrong);
  return n;
}
