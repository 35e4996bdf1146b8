#include <windows.h>

#include "subprocess.h"
#include "utf16.h"

namespace {

// One argument quoted so that the C runtime's parser gives it back unchanged:
// backslashes double only where they precede a quote.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring line = quoteArg(toUtf16(program));
  for (const auto& a : args) line += L" " + quoteArg(toUtf16(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi))
    return fail("exec: \"" + program + "\": error " + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}
