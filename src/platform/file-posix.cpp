#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file.h"

std::optional<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> machineStateFolder() {
  auto exe = executablePath();
  if (!exe) return fail("readlink /proc/self/exe failed");
  return parentFolder(*exe);
}

std::string parentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string joinPath(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name);
}

Result<AppendFile> AppendFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::string("open: ") + std::strerror(errno));
  return AppendFile(fd);
}

AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  std::swap(handle_, o.handle_);
  return *this;
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

Status AppendFile::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("write: ") + std::strerror(errno));
    if (n == 0) return fail("write: nothing written");
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}
