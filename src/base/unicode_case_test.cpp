#include "base/unicode_case.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace {

using Mapping = std::pair<char32_t, char32_t>;

void expectMappings(char32_t (*map)(char32_t), std::initializer_list<Mapping> cases) {
  for (auto [in, want] : cases)
    EXPECT_EQ(static_cast<uint32_t>(map(in)), static_cast<uint32_t>(want))
        << std::hex << static_cast<uint32_t>(in);
}

// A table row with a wrong stride or delta shows up as a mapped letter that
// maps again, or as a result outside the code space.
void expectStable(char32_t (*map)(char32_t)) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const char32_t m = map(c);
    ASSERT_LE(static_cast<uint32_t>(m), 0x10FFFFu) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(map(m), m) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(SimpleUpper, Mappings) {
  expectMappings(simpleUpper,
                 {
                     {'a', 'A'},         {'z', 'Z'},         {'A', 'A'},           {'0', '0'},
                     {'{', '{'},         {0xB5, 0x39C},      {0xFF, 0x178},        {0xDF, 0xDF},
                     {0x100, 0x100},     {0x101, 0x100},     {0x12F, 0x12E},       {0x130, 0x130},
                     {0x131, 'I'},       {0x17F, 'S'},       {0x1C5, 0x1C4},       {0x1C6, 0x1C4},
                     {0x345, 0x399},     {0x3C2, 0x3A3},     {0x1E9E, 0x1E9E},     {0x1F80, 0x1F88},
                     {0x2C65, 0x23A},    {0xFB00, 0xFB00},   {0xFF41, 0xFF21},     {0xFFFD, 0xFFFD},
                     {0x10428, 0x10400}, {0x1E922, 0x1E900}, {0x10FFFF, 0x10FFFF},
                 });
}

TEST(SimpleUpper, IsStableOverAllCodePoints) { expectStable(simpleUpper); }

TEST(SimpleLower, Mappings) {
  expectMappings(simpleLower,
                 {
                     {'A', 'a'},       {'Z', 'z'},           {'a', 'a'},         {'0', '0'},
                     {'@', '@'},       {'[', '['},           {0xC0, 0xE0},       {0xD7, 0xD7},
                     {0xDE, 0xFE},     {0x100, 0x101},       {0x101, 0x101},     {0x130, 'i'},
                     {0x178, 0xFF},    {0x1C4, 0x1C6},       {0x1C5, 0x1C6},     {0x391, 0x3B1},
                     {0x3A3, 0x3C3},   {0x410, 0x430},       {0x1E9E, 0xDF},     {0x212A, 'k'},
                     {0x2126, 0x3C9},  {0xFF21, 0xFF41},     {0x10400, 0x10428}, {0x1E900, 0x1E922},
                     {0xFFFD, 0xFFFD}, {0x10FFFF, 0x10FFFF},
                 });
}

TEST(SimpleLower, IsStableOverAllCodePoints) { expectStable(simpleLower); }

TEST(ToLower, Texts) {
  EXPECT_EQ(toLower("Ethernet 2"), "ethernet 2");
  EXPECT_EQ(toLower("VİRTUAL ΣΟΦΙΑ Ärger"), "virtual σοφια ärger");
  EXPECT_EQ(toLower("DOC\u212AER"), "docker") << "Kelvin sign";
  EXPECT_EQ(toLower(""), "");
  EXPECT_EQ(toLower("A\xFF\xC3Z"), "a\xFF\xC3z") << "invalid bytes pass through unchanged";
}

}  // namespace
