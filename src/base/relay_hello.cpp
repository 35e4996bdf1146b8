#include "base/relay_hello.h"

#include <fmt/format.h>

#include "base/site.h"

namespace {
constexpr std::string_view kPrefix = "tolvaris-rescue machine ";
}

std::string relayHello(int64_t machine) { return fmt::format("{}{}", kPrefix, machine); }

std::optional<int64_t> helloMachine(std::string_view command) {
  if (!command.starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = command.substr(kPrefix.size());
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > kMaxMachineNumber) return std::nullopt;
  return n;
}
