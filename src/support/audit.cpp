#include "support/audit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/defer.h"

std::string isoUtc(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

namespace {

// A log that root makes goes to the owner of its folder (the relay user,
// as relay-setup makes it), or the session hook, which runs as that user,
// could not append to it.
void ownLikeFolder(int fd, const std::string& path) {
  struct stat file {
  }, folder{};
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (::geteuid() != 0 || ::fstat(fd, &file) != 0 ||
      ::stat(dir.empty() ? "." : dir.c_str(), &folder) != 0)
    return;
  if (file.st_uid != folder.st_uid) (void)::fchown(fd, folder.st_uid, folder.st_gid);
}

}  // namespace

std::string escapedText(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::string auditLine(const AuditEvent& e) {
  std::string line = fmt::format("{} {} machine={} operator={}", isoUtc(e.when), e.what, e.machine,
                                 escapedText(e.operatorName));
  if (e.asked) line += fmt::format(" asked={}", e.asked);
  if (!e.from.empty()) line += " from=" + escapedText(e.from);
  if (!e.key.empty()) line += " key=" + e.key;
  if (e.expires) line += " expires=" + isoUtc(e.expires);
  if (!e.note.empty()) line += " note=" + escapedText(e.note);
  return line + "\n";
}

Status appendAudit(const std::string& path, const std::vector<AuditEvent>& events) {
  std::string text;
  for (const AuditEvent& e : events) text += auditLine(e);
  if (text.empty()) return {};
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0640);
  const bool made = fd >= 0;
  if (!made && errno == EEXIST) fd = ::open(path.c_str(), kFlags);
  if (fd < 0) return fail(fmt::format("audit log {}: {}", path, std::strerror(errno)));
  Defer closeFd([fd] { ::close(fd); });
  if (made) ownLikeFolder(fd, path);
  // O_APPEND and one write: lines of tools running at once never mix.
  ssize_t n = ::write(fd, text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size()))
    return fail(
        fmt::format("audit log {}: {}", path, n < 0 ? std::strerror(errno) : "short write"));
  if (::fsync(fd) != 0) return fail(fmt::format("audit log {}: {}", path, std::strerror(errno)));
  return {};
}

Result<std::vector<std::string>> auditHistory(const std::string& path, int64_t machine) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return lines;
    return fail(fmt::format("audit log {}: {}", path, std::strerror(errno)));
  }
  const std::string want = std::to_string(machine);
  for (std::string line; std::getline(in, line);)
    if (machine == 0 || auditField(line, "machine") == want || auditField(line, "asked") == want)
      lines.push_back(line);
  return lines;
}

std::string auditField(std::string_view line, std::string_view name) {
  // Fields come before the note, which may hold any text.
  const size_t note = line.find(" note=");
  if (name == "note")
    return note == std::string_view::npos ? "" : std::string(line.substr(note + 6));
  const std::string key = " " + std::string(name) + "=";
  const size_t at = line.substr(0, note).find(key);
  if (at == std::string_view::npos) return "";
  const size_t start = at + key.size();
  const size_t end = line.find(' ', start);
  return std::string(line.substr(start, end == std::string_view::npos ? end : end - start));
}

std::vector<std::string> withExpiries(const std::vector<std::string>& lines, time_t now) {
  auto what = [](const std::string& line) {
    const size_t start = line.find(' ') + 1;
    return line.substr(start, line.find(' ', start) - start);
  };
  std::vector<std::pair<time_t, std::string>> expiries;
  for (const std::string& line : lines) {
    if (what(line) != "issue") continue;
    const std::string key = auditField(line, "key");
    const time_t expires = auditTime(auditField(line, "expires"));
    if (!expires || expires > now) continue;
    const bool revoked = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return what(l) == "revoke" && auditField(l, "key") == key && auditTime(l) < expires;
    });
    if (revoked) continue;
    // The issue line with its time and event changed: the rest is the code's.
    std::string line2 =
        auditField(line, "expires") + " expire" + line.substr(line.find(" machine="));
    line2 = std::regex_replace(line2, std::regex(" operator=\\S+"), " operator=-",
                               std::regex_constants::format_first_only);
    expiries.emplace_back(expires, line2);
  }
  std::stable_sort(expiries.begin(), expiries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  auto next = expiries.begin();
  for (const std::string& line : lines) {
    for (; next != expiries.end() && next->first < auditTime(line); ++next)
      out.push_back(next->second);
    out.push_back(line);
  }
  for (; next != expiries.end(); ++next) out.push_back(next->second);
  return out;
}

time_t auditTime(std::string_view line) {
  tm parts{};
  const std::string stamp(line.substr(0, line.find(' ')));
  if (!strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts)) return 0;
  return timegm(&parts);
}

// Staff run the tool through sudo (as the relay user or root), which sets
// SUDO_USER to who called it; only they can write the log.
std::string operatorName() {
  if (const char* sudo = std::getenv("SUDO_USER"); sudo && *sudo) return sudo;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return fmt::format("uid {}", ::getuid());
}
