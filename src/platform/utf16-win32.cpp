/*
 * Converts text between UTF-8 and the UTF-16 of the Windows calls, and brings console output and
 * system error messages to UTF-8. Each conversion calls the system twice, first for the length and
 * then to fill a buffer of that size.
 */
#include <windows.h>

#include "base/utf8.h"
#include "platform/utf16.h"

std::wstring toUtf16(std::string_view s) {
  // A length of zero makes the system call fail, so empty text returns early.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

namespace {
bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    // A replacement character counts as a decoding failure unless the text really holds U+FFFD,
    // whose encoding is these three bytes.
    if (r.value == kReplacementChar && s.substr(0, 3) != "\xEF\xBF\xBD") return false;
    s.remove_prefix(r.width);
  }
  return true;
}
}  // namespace

std::string consoleTextToUtf8(std::string_view bytes) {
  // Byte 0x81 followed by "ber" is not valid UTF-8, so it is read as OEM text and gives "über"
  // under code page 850.
  if (bytes.empty() || validUtf8(bytes)) return std::string(bytes);
  int n =
      MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::string(bytes);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return toUtf8(wide);
}

std::string systemMessage(unsigned long code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer in text, which LocalFree must release.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string msg = n && text ? toUtf8(std::wstring_view(text, n)) : "";
  if (text) LocalFree(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' '))
    msg.pop_back();
  if (msg.empty()) msg = "error " + std::to_string(code);
  return msg;
}
