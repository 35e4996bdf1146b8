// Fuzzes the support server list normaliser: any input either fails with
// one of its two messages or gives trimmed, comma-joined host:port pieces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hostport.h"
#include "base/utf8.h"
#include "ui/relay_list.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// Checks each piece; true when every piece has a port.
bool checkPieces(std::string_view list) {
  bool allPorts = true;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view piece = list.substr(start, comma - start);
    start = comma + 1;
    require(!piece.empty() && trimSpace(piece) == piece);
    // Only a piece with brackets that do not form "[host]:port" can end up
    // without a port after port 22 has been added.
    const bool hasPort = splitHostPort(piece).has_value();
    require(hasPort || piece.find_first_of("[]") != std::string_view::npos);
    allPorts = allPorts && hasPort;
  }
  return allPorts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  const auto got = normalizeRelay(typed);
  if (!got) {
    const std::string& m = got.error().message();
    require(m == "invalid support server address" ||
            m == "Please enter the support server address.");
    return 0;
  }
  require(got->find_first_of(" /") == std::string::npos);
  // Normalising again changes nothing, unless a bracketed piece without a
  // port was wrapped in another pair of brackets.
  if (checkPieces(*got)) {
    const auto again = normalizeRelay(*got);
    require(again && *again == *got);
  }
  return 0;
}
