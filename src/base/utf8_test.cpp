#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

TEST(DecodeRune, ValidAndBrokenSequences) {
  struct Case {
    std::string_view bytes;
    char32_t value;
    size_t width;
  };
  const Case cases[] = {
      {"", kReplacementChar, 0},
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", kReplacementChar, 3},  // a real U+FFFD is three bytes
      // Each broken case consumes exactly one byte.
      {"\xF4\x90\x80\x80", kReplacementChar, 1},  // above U+10FFFF
      {"\xED\xA0\x80", kReplacementChar, 1},      // surrogate
      {"\xC0\x80", kReplacementChar, 1},          // overlong NUL
      {"\xE0\x80\xAF", kReplacementChar, 1},      // overlong "/"
      {"\xF0\x80\x80\xAF", kReplacementChar, 1},  // overlong "/"
      {"\x80", kReplacementChar, 1},              // stray continuation
      {"\xC3", kReplacementChar, 1},              // truncated
      {"\xE2\x82", kReplacementChar, 1},
      {"\xE2\x82"
       "A",
       kReplacementChar, 1},
      {"\xFF", kReplacementChar, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    const Rune r = decodeRune(c.bytes);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.width, c.width);
  }
}

TEST(AppendRune, RoundTripsAtEncodingBoundaries) {
  const char32_t points[] = {0,      0x7F,   0x80,   0x7FF,   0x800,
                             0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t c : points) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    std::string s;
    appendRune(s, c);
    const Rune r = decodeRune(s);
    EXPECT_EQ(r.value, c);
    EXPECT_EQ(r.width, s.size());
  }
}

TEST(AppendRune, InvalidCodePointsBecomeReplacement) {
  for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    appendRune(s, c);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
}

TEST(IsSpace, UnicodeWhiteSpace) {
  const char32_t spaces[] = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',    0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(isSpace(c)) << static_cast<uint32_t>(c);
  // Separators and controls that are not white space.
  const char32_t others[] = {0, 0x1C, 0x1F, 'a', 0x180E, 0x200B, 0x2060, 0xFEFF, kReplacementChar};
  for (char32_t c : others) EXPECT_FALSE(isSpace(c)) << static_cast<uint32_t>(c);
}

TEST(TrimSpace, RemovesOnlyWhiteSpaceCharactersAtTheEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\u00a0\u3000x\u2028\u205f", "x"},
      {"\xC2\x85x\xC2\x85", "x"},  // NEL as a character...
      {"\x85x\xA0", "\x85x\xA0"},  // ...but not its Latin-1 byte alone
      {"x\xE2\x80", "x\xE2\x80"},  // broken tail is not white space
      {"\u200bx", "\u200bx"},      // zero width space is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trimSpace(c.in), c.want);
  }
}

}  // namespace
