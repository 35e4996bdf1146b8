#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <system_error>
#include <utility>
#include <vector>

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

namespace {

std::string lastError(const std::string& call, DWORD code = GetLastError()) {
  return call + ": " + std::system_category().message(static_cast<int>(code));
}

// Full control for SYSTEM and the Administrators, nothing for anyone else,
// and nothing inherited from ProgramData, where every user may make folders.
constexpr wchar_t kStateFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

Status makeStateFolder(const std::wstring& folder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateFolderSddl, SDDL_REVISION_1, &sd,
                                                            nullptr))
    return fail(lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const bool made = CreateDirectoryW(folder.c_str(), &sa);
  const DWORD code = GetLastError();
  LocalFree(sd);
  if (!made && code != ERROR_ALREADY_EXISTS)
    return fail(lastError("CreateDirectoryW " + toUtf8(folder), code));
  return {};
}

// Whether `sid` is the account this process runs as: the person running
// it as administrator (Wine, which keeps no owners, shows every folder as
// theirs). Another account, such as another standard user, is refused.
bool isOwnAccount(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  bool same = size && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
              EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, sid);
  CloseHandle(token);
  return same;
}

// The folder as made or found: a real folder (not a link a user planted,
// which would lead the change of access below elsewhere), owned by SYSTEM
// or the Administrators; its access is then set to what makeStateFolder
// gives, so that one made by an older version is closed too.
Status claimStateFolder(const std::wstring& folder) {
  const std::string name = toUtf8(folder);
  HANDLE h =
      CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("CreateFileW " + name));
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info))
    return fail(lastError("GetFileInformationByHandle " + name));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(name + " is not a plain folder");
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                             nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(lastError("GetSecurityInfo " + name, rc));
  const bool trusted =
      owner && (IsWellKnownSid(owner, WinLocalSystemSid) ||
                IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || isOwnAccount(owner));
  std::string ownerText = "an unknown account";
  if (LPWSTR text = nullptr; owner && ConvertSidToStringSidW(owner, &text)) {
    ownerText = toUtf8(text);
    LocalFree(text);
  }
  LocalFree(sd);
  if (!trusted) return fail(name + " belongs to another account (" + ownerText + ")");
  PSECURITY_DESCRIPTOR wanted = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateFolderSddl, SDDL_REVISION_1,
                                                            &wanted, nullptr))
    return fail(lastError("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
  rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                       nullptr, dacl, nullptr);
  LocalFree(wanted);
  if (rc != ERROR_SUCCESS) return fail(lastError("SetSecurityInfo " + name, rc));
  return {};
}

}  // namespace

Result<std::string> machineStateFolder() {
  PWSTR base = nullptr;
  if (HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &base); FAILED(hr))
    return fail(lastError("SHGetKnownFolderPath(ProgramData)", static_cast<DWORD>(hr)));
  std::wstring folder = std::wstring(base) + L"\\Tolvaris rescue";
  CoTaskMemFree(base);
  if (Status made = makeStateFolder(folder); !made) return fail(made.error());
  if (Status claimed = claimStateFolder(folder); !claimed) return fail(claimed.error());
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
