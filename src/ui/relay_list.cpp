#include "ui/relay_list.h"

#include "base/hostport.h"
#include "base/utf8.h"

Result<std::string> normalizeRelay(std::string_view typed) {
  std::string out;
  bool any = false;
  for (size_t start = 0; start <= typed.size();) {
    size_t comma = typed.find(',', start);
    if (comma == std::string_view::npos) comma = typed.size();
    const std::string_view piece = trimSpace(typed.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    // A web address or a pasted sentence; better refused than mangled.
    if (piece.find_first_of(" /") != std::string_view::npos)
      return fail("invalid support server address");
    if (any) out += ',';
    any = true;
    // The port text is not checked: the dial reports a bad one.
    out += splitHostPort(piece) ? std::string(piece) : joinHostPort(piece, "22");
  }
  if (!any) return fail("Please enter the support server address.");
  return out;
}
