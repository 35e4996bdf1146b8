#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>
#include <utility>

#include "platform/file.h"
#include "platform/utf16.h"

std::optional<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return toUtf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> machineStateFolder() {
  PWSTR base = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &base))) return std::nullopt;
  std::wstring folder = std::wstring(base) + L"\\Tolvaris rescue";
  CoTaskMemFree(base);
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return std::nullopt;
  return toUtf8(folder);
}

std::string parentFolder(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? "." : path.substr(0, sep);
}

std::string joinPath(const std::string& folder, std::string_view name) {
  return folder + "\\" + std::string(name);
}

Result<AppendFile> AppendFile::open(const std::string& path) {
  HANDLE h =
      CreateFileW(toUtf16(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail("CreateFileW: " + std::system_category().message(static_cast<int>(GetLastError())));
  return AppendFile(reinterpret_cast<intptr_t>(h));
}

AppendFile::AppendFile(AppendFile&& o) noexcept
    : handle_(std::exchange(o.handle_, reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE))) {}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  std::swap(handle_, o.handle_);
  return *this;
}

AppendFile::~AppendFile() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

Status AppendFile::write(std::string_view text) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!text.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr))
      return fail("WriteFile: " + std::system_category().message(static_cast<int>(GetLastError())));
    if (n == 0) return fail("WriteFile: nothing written");
    text.remove_prefix(n);
  }
  return {};
}
