#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// The full path of the running executable, UTF-8; nothing if it is unknown.
std::optional<std::string> executablePath();

// Where the program keeps what must outlive a run on this machine (the
// record of network changes): on Windows a folder under %ProgramData%,
// which the elevated program can always write, wherever the exe was
// started from (a write-protected stick, a share, a ZIP's temporary
// folder); on Linux the executable's folder. On Windows the folder is made
// for SYSTEM and the Administrators alone, and one found owned by anyone
// else (but the account running the program) or that is a link
// is refused: a standard user could have made it to plant links. The error
// names the failing call.
Result<std::string> machineStateFolder();

// The folder part of a path: everything before its last separator.
std::string parentFolder(const std::string& path);
// folder, the platform's separator, name.
std::string joinPath(const std::string& folder, std::string_view name);

// A file opened for appending (created with mode 0644 where that applies).
class AppendFile {
 public:
  // The file, or the failing call and its reason.
  static Result<AppendFile> open(const std::string& path);
  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  ~AppendFile();
  // All of `text`, or the failing call and its reason.
  Status write(std::string_view text);

 private:
  explicit AppendFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;
};
