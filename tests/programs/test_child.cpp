// A child for the process-runner tests, built for both platforms.
//   test_child args A B ...   prints each argument it received, hex-encoded
//                             UTF-8, one per line
//   test_child run OP ...     1=TEXT writes TEXT to standard output, 2=TEXT
//                             to standard error, exit=N exits with N,
//                             big=N writes N bytes to each, in turns,
//                             1hex=HEX writes those raw bytes to standard output,
//                             hang never ends, grandchild (Windows) starts
//                             "test_child run hang" sharing our output,
//                             writes "grandchild=PID\n" and never ends
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include "platform/utf16.h"

namespace {
// The arguments as Windows splits the raw command line.
std::vector<std::string> arguments(int, char**) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(toUtf8(argv[i]));
  LocalFree(argv);
  return out;
}
void put(int stream, std::string_view s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), s.data(),
            static_cast<DWORD>(s.size()), &n, nullptr);
}
void hang() { Sleep(INFINITE); }
// Our own program again, with "run hang", holding our output open.
unsigned long startGrandchild() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" run hang";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}
}  // namespace
#else
#include <unistd.h>

namespace {
std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }
void put(int stream, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(stream, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}
void hang() {
  for (;;) pause();
}
}  // namespace
#endif

namespace {

std::string hex(std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

int run(const std::vector<std::string>& ops) {
  for (const std::string& op : ops) {
    if (op.starts_with("1=")) put(1, op.substr(2));
    if (op.starts_with("2=")) put(2, op.substr(2));
    if (op.starts_with("1hex=")) {
      std::string bytes;
      for (size_t i = 5; i + 1 < op.size(); i += 2)
        bytes += static_cast<char>(std::stoi(op.substr(i, 2), nullptr, 16));
      put(1, bytes);
    }
    if (op.starts_with("exit=")) return std::atoi(op.c_str() + 5);
    if (op == "hang") hang();
#ifdef _WIN32
    if (op == "grandchild") {
      put(1, "grandchild=" + std::to_string(startGrandchild()) + "\n");
      hang();
    }
#endif
    if (op.starts_with("big=")) {
      for (int left = std::atoi(op.c_str() + 4); left > 0; left -= 1000) {
        put(1, std::string(std::min(left, 1000), 'o'));
        put(2, std::string(std::min(left, 1000), 'e'));
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() < 2) return 100;
  const std::vector<std::string> rest(args.begin() + 2, args.end());
  if (args[1] == "args") {
    for (const std::string& a : rest) put(1, hex(a) + "\n");
    return 0;
  }
  if (args[1] == "run") return run(rest);
  return 100;
}
