#include "ui/relay_list.h"

#include "base/hostport.h"
#include "base/split.h"
#include "base/utf8.h"

Result<std::string> normalizeRelay(std::string_view typed) {
  std::string out;
  bool any = false;
  for (std::string_view piece : splitList(typed)) {
    piece = trimSpace(piece);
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
