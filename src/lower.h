#pragma once
// Unicode lower-casing, one code point to one code point (the simple
// mapping of UnicodeData.txt), over the whole code space.
#include <string>
#include <string_view>

char32_t simpleLower(char32_t c);

// `s` with every character lower-cased; bytes that are not valid UTF-8 are
// copied unchanged.
std::string toLower(std::string_view s);
