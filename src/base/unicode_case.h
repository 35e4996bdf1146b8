#pragma once
// Unicode case mappings, one code point to one code point (the simple
// mappings of UnicodeData.txt) over the whole code space: "ß" stays "ß".
#include <string>
#include <string_view>

char32_t simpleUpper(char32_t c);
char32_t simpleLower(char32_t c);

// `s` with every character lower-cased; bytes that are not valid UTF-8 are
// copied unchanged.
std::string toLower(std::string_view s);
