// Under Wine a Windows program can start Linux programs but cannot wait for
// them: the script writes its output to a result file when it has finished,
// and the file is read through Wine's Z: drive.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/crypto_init.h"
#include "test_sshd.h"

namespace {

std::string hex(size_t bytes) {
  std::string raw(bytes, '\0');
  randomBytes(raw.data(), raw.size());
  std::string out;
  for (unsigned char c : raw) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

std::string quote(const std::string& a) { return "\"" + a + "\""; }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Result<std::string> runLinuxScript(const std::string& script,
                                   const std::vector<std::string>& args) {
  std::string result = "/tmp/rescue-sshd-result-" + hex(8);
  std::string line = "/bin/sh " + quote(script) + " " + quote(result);
  for (const auto& a : args) line += " " + quote(a);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return fail("CreateProcess /bin/sh failed: " + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (auto text = readFile("Z:" + result)) {
      DeleteFileA(("Z:" + result).c_str());
      if (text->ends_with("FAILED\n")) return fail("script failed: " + *text);
      return *text;
    }
    if (std::chrono::steady_clock::now() > deadline) return fail("no result from " + script);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling for the file
  }
}

std::string linuxTempDir() { return "/tmp/rescue-sshd-" + hex(6); }

bool linuxRoot() {
  static const bool root = [] {
    auto id = runLinuxScript(TEST_SSHD_SCRIPT, {"uid", "/"});
    return id && id->starts_with("0\n");
  }();
  return root;
}
