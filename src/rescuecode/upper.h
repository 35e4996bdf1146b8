#pragma once
// The Unicode simple upper-case mapping: one code point to one code point,
// unlike the full mapping ("ß" stays "ß" here instead of becoming "SS").

namespace rescuecode {

char32_t simpleUpper(char32_t c);

}  // namespace rescuecode
