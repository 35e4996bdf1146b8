#pragma once
// UTF-8 decoding with the usual lenient rule: a byte that does not start a
// valid, shortest-form sequence of a code point up to U+10FFFF (surrogates
// excluded) decodes as U+FFFD and advances by that one byte.
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Rune {
  char32_t value;
  size_t width;  // bytes consumed, 1 to 4; 0 only for empty input
};

// The first character of `s`.
Rune decodeRune(std::string_view s);

// Appends the UTF-8 encoding of `c`; an invalid code point appends U+FFFD.
void appendRune(std::string& out, char32_t c);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the
// White_Space characters above Latin-1.
bool isSpace(char32_t c);

// `s` without leading and trailing white space.
std::string_view trimSpace(std::string_view s);
