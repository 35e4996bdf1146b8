// Form reading takes whatever a local client sends: it must never crash,
// and a value it returns must come from the request.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Three fields out of one input, split at the first two NUL bytes.
  size_t a = input.find('\0');
  size_t b = a == std::string_view::npos ? a : input.find('\0', a + 1);
  std::string_view type = input.substr(0, a);
  std::string_view target = a == std::string_view::npos ? "" : input.substr(a + 1, b - a - 1);
  std::string_view body = b == std::string_view::npos ? "" : input.substr(b + 1);
  for (std::string_view key : {"machine", "relay", "code", ""}) {
    std::string value = formValue({type, target, body}, key);
    if (value.size() > input.size()) __builtin_trap();
  }
  return 0;
}
