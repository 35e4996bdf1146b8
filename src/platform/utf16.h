#pragma once
// Conversions between UTF-8 and Windows' UTF-16 (Windows builds only).
#include <string>
#include <string_view>

std::wstring toUtf16(std::string_view s);
std::string toUtf8(std::wstring_view s);

// A console program's output as UTF-8. Console programs (netsh, arp,
// PowerShell) write in the OEM code page (850 on a German or French
// Windows); text that is already valid UTF-8 is kept as it is.
std::string consoleTextToUtf8(std::string_view bytes);
// The system's message for an error code, in UTF-8, without the trailing
// line break; "error N" when it has none.
std::string systemMessage(unsigned long code);
