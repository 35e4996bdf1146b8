#include "base/split.h"

std::vector<std::string_view> splitList(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t end = s.find(separator);
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) return out;
    s.remove_prefix(end + 1);
  }
}
