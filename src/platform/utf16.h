#pragma once
// Conversions between UTF-8 and Windows' UTF-16 (Windows builds only).
#include <string>
#include <string_view>

std::wstring toUtf16(std::string_view s);
std::string toUtf8(std::wstring_view s);
