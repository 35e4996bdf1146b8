// Fuzzes the access-code normaliser: any input either fails with one of its
// two messages or gives 20 alphabet characters that normalise to themselves.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tunnel/rescuecode/code.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The whole rule for ASCII input, to hold the Unicode path to.
std::string asciiModel(std::string_view typed) {
  std::string out;
  for (char c : typed)
    if (c != '-' && c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (out.size() != rescuecode::kCodeLength) return "the access code should have 20 characters";
  if (out.find_first_not_of(rescuecode::kAlphabet) != std::string::npos)
    return "the access code contains an invalid character";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  const auto got = rescuecode::Normalize(typed);
  bool ascii = true;
  for (char c : typed) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) require((got ? *got : got.error().message()) == asciiModel(typed));
  if (!got) {
    const std::string& m = got.error().message();
    require(m == "the access code should have 20 characters" ||
            m == "the access code contains an invalid character");
    return 0;
  }
  require(got->size() == rescuecode::kCodeLength);
  require(got->find_first_not_of(rescuecode::kAlphabet) == std::string::npos);
  const auto again = rescuecode::Normalize(*got);
  require(again && *again == *got);
  return 0;
}
