#include "base/utf8.h"

#include <cstdint>

namespace {

bool continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the sequence a lead byte announces, 0 for a byte that cannot
// start one (continuation bytes, C0/C1 overlong leads, F5..FF).
size_t sequenceLength(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte narrows for E0, ED, F0 and F4 to
// rule out overlong forms, surrogates and code points above U+10FFFF.
bool secondByteOk(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return continuation(b);
  }
}

}  // namespace

Rune decodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = at(0);
  const size_t n = sequenceLength(lead);
  if (n == 1) return {lead, 1};
  const Rune bad{kReplacementChar, 1};
  if (n == 0 || s.size() < n || !secondByteOk(lead, at(1))) return bad;
  static constexpr uint8_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t c = lead & kLeadMask[n];
  for (size_t i = 1; i < n; ++i) {
    if (!continuation(at(i))) return bad;
    c = (c << 6) | (at(i) & 0x3F);
  }
  return {c, n};
}

void appendRune(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  const auto put = [&](uint32_t v) { out.push_back(static_cast<char>(v)); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  // One forward pass: a sequence can never end inside a later character, so
  // forward decoding finds the same last character a backward scan would.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s.substr(i));
    if (!isSpace(r.value)) {
      if (begin == s.size()) begin = i;
      end = i + r.width;
    }
    i += r.width;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}
