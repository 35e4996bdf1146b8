// A recording stand-in for netsh, arp and PowerShell in the Windows network
// tests, copied under their names into a folder that stands for System32.
// Each run appends one line to calls.txt in the folder that the variable
// RESCUE_STANDIN_DIR names: its own name (the file name, lower case, without
// extension), then each argument hex-encoded UTF-8, all tab-separated. Then
// it answers with line N of NAME.answers in that folder, N counting this
// name's runs (the last line once they run out; no file: exit 0, silent):
//   CODE TEXT   writes TEXT ("\n" in it for a line break), exits with CODE
//   hang        never ends
//   after MS CODE TEXT   the same as CODE TEXT once MS milliseconds passed
//                        (a slow command)
#include <windows.h>
// clang-format off
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/utf16.h"

namespace {

std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string ownName() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string name = toUtf8(std::wstring_view(path, n));
  name = name.substr(name.find_last_of("\\/") + 1);
  name = name.substr(0, name.rfind('.'));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

void put(const std::string& text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
            nullptr);
}

}  // namespace

int main() {
  wchar_t dirBuf[MAX_PATH];
  const DWORD dirLen = GetEnvironmentVariableW(L"RESCUE_STANDIN_DIR", dirBuf, MAX_PATH);
  if (dirLen == 0 || dirLen >= MAX_PATH) return 100;
  const std::string dir = toUtf8(std::wstring_view(dirBuf, dirLen)) + "\\";
  const std::string name = ownName();

  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string record = name;
  for (int i = 1; i < argc; ++i) record += "\t" + hex(toUtf8(argv[i]));
  LocalFree(argv);
  {
    std::ofstream calls(dir + "calls.txt", std::ios::binary | std::ios::app);
    calls << record << '\n';
  }

  size_t runs = 0;
  for (const std::string& line : lines(dir + "calls.txt"))
    if (line == name || line.starts_with(name + "\t")) ++runs;
  const std::vector<std::string> answers = lines(dir + name + ".answers");
  if (answers.empty()) return 0;
  std::string answer = answers[std::min(runs, answers.size()) - 1];
  if (answer == "hang") Sleep(INFINITE);
  if (answer.starts_with("after ")) {
    answer.erase(0, 6);
    const size_t end = answer.find(' ');
    Sleep(static_cast<DWORD>(std::atoi(answer.substr(0, end).c_str())));
    answer.erase(0, end == std::string::npos ? answer.size() : end + 1);
  }
  const size_t space = answer.find(' ');
  std::string text = space == std::string::npos ? "" : answer.substr(space + 1);
  for (size_t at; (at = text.find("\\n")) != std::string::npos;) text.replace(at, 2, "\r\n");
  put(text);
  return std::atoi(answer.substr(0, space).c_str());
}
