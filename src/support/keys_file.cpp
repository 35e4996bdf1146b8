#include "support/keys_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gcrypt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/crypto_init.h"
#include "base/defer.h"

const Error badKeysFile("");

namespace {

constexpr std::string_view kTag = "tolvaris-support";

std::string utcStamp(time_t t, const char* format) {
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[32];
  strftime(buf, sizeof buf, format, &parts);
  return buf;
}

time_t fromUtc(int y, int mo, int d, int h, int mi, int s) {
  tm parts{};
  parts.tm_year = y - 1900;
  parts.tm_mon = mo - 1;
  parts.tm_mday = d;
  parts.tm_hour = h;
  parts.tm_min = mi;
  parts.tm_sec = s;
  return timegm(&parts);
}

std::string_view withoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Result<std::string> base64Decode(std::string_view in) {
  static const std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = kDigits.find(c);
    if (v == std::string_view::npos) return fail("not base64");
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string base64NoPad(const unsigned char* data, size_t n) {
  static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kDigits[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kDigits[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace

std::string keyLine(const IssuedKey& k, const std::string& bind) {
  auto site = SiteFor(k.machine);
  std::string line = "restrict,port-forwarding";
  for (const PortPlan& p : kPortPlan)
    line += fmt::format(",permitlisten=\"{}:{}\"", bind, relayPortOf(*site, p));
  line += fmt::format(",expiry-time=\"{}Z\" {} {} machine={} issued={}",
                      utcStamp(k.expires, "%Y%m%d%H%M%S"), k.key, kTag, k.machine,
                      utcStamp(k.issued, "%Y-%m-%dT%H:%M:%SZ"));
  if (!k.note.empty()) line += " note=" + k.note;
  return line;
}

std::optional<IssuedKey> parseKeyLine(std::string_view text) {
  static const std::regex ours(
      R"(restrict,port-forwarding(?:,permitlisten="[^"]*")+,expiry-time="(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)Z" )"
      R"((ssh-ed25519 [A-Za-z0-9+/=]+) tolvaris-support machine=(\d{1,3}) )"
      R"(issued=(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)Z(?: note=(.*))?)");
  const std::string line(withoutLineEnd(text));
  std::smatch m;
  if (!std::regex_match(line, m, ours)) return std::nullopt;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  IssuedKey k;
  k.expires = fromUtc(n(1), n(2), n(3), n(4), n(5), n(6));
  k.key = m[7].str();
  k.machine = std::stoll(m[8].str());
  k.issued = fromUtc(n(9), n(10), n(11), n(12), n(13), n(14));
  k.note = m[15].str();
  return k;
}

std::string fingerprint(const std::string& key) {
  auto space = key.find(' ');
  if (space == std::string::npos) return {};
  auto blob = base64Decode(std::string_view(key).substr(space + 1));
  if (!blob) return {};
  cryptoInit();
  unsigned char digest[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, digest, blob->data(), blob->size());
  return "SHA256:" + base64NoPad(digest, sizeof digest);
}

KeysText::KeysText(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    size_t len = end == std::string_view::npos ? text.size() : end + 1;
    lines_.emplace_back(text.substr(0, len));
    text.remove_prefix(len);
  }
}

std::string KeysText::text() const {
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

std::vector<IssuedKey> KeysText::issued() const {
  std::vector<IssuedKey> out;
  for (const auto& l : lines_)
    if (auto k = parseKeyLine(l)) out.push_back(*k);
  return out;
}

void KeysText::add(const std::string& line) {
  // A file without a final line end keeps that form: the break goes after
  // its last line, and ours becomes the unterminated one.
  if (!lines_.empty() && !lines_.back().ends_with('\n')) {
    lines_.back() += '\n';
    lines_.push_back(line);
  } else {
    lines_.push_back(line + "\n");
  }
}

size_t KeysText::remove(const std::function<bool(const IssuedKey&)>& match) {
  size_t removed = 0;
  for (size_t i = 0; i < lines_.size();) {
    auto k = parseKeyLine(lines_[i]);
    if (!k || !match(*k)) {
      ++i;
      continue;
    }
    // Ours was the unterminated last line: the line before it gets its
    // missing line end back.
    if (i + 1 == lines_.size() && !lines_[i].ends_with('\n') && i > 0) lines_[i - 1].pop_back();
    lines_.erase(lines_.begin() + long(i));
    ++removed;
  }
  return removed;
}

namespace {

// The file, opened and locked, with the inode it had when locked.
struct Locked {
  int fd = -1;
  struct stat st {};
  ~Locked() {
    if (fd >= 0) ::close(fd);
  }
};

Status lockFile(const std::string& path, Locked& out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return fail(Error::wrap(fmt::format("{}: {}", path, std::strerror(errno)), badKeysFile));
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EWOULDBLOCK &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // waiting for another writer
    if (rc != 0) {
      ::close(fd);
      return fail(Error::wrap(
          fmt::format("{}: cannot lock it (another change did not finish within 10 s)", path),
          badKeysFile));
    }
    // Locked, but maybe the file another writer has just replaced: then
    // lock the new one.
    struct stat now {};
    ::fstat(fd, &out.st);
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == out.st.st_ino &&
        now.st_dev == out.st.st_dev) {
      out.fd = fd;
      return {};
    }
    ::close(fd);
  }
}

Result<std::string> readAll(int fd) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off_t(text.size()));
    if (n < 0) return fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) return text;
    text.append(buf, size_t(n));
  }
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

Status replace(const std::string& path, const struct stat& st, const std::string& text) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail(fmt::format("{}: {}", tmp, std::strerror(errno)));
  bool placed = false;
  Defer cleanup([&] {
    ::close(fd);
    if (!placed) ::unlink(tmp.c_str());
  });
  if (auto w = writeAll(fd, text); !w) return fail(Error::wrap(tmp + ": ", w.error()));
  if (::fchown(fd, st.st_uid, st.st_gid) != 0 || ::fchmod(fd, st.st_mode & 07777) != 0)
    return fail(fmt::format("{}: keeping owner and mode: {}", tmp, std::strerror(errno)));
  if (::fsync(fd) != 0) return fail(fmt::format("{}: {}", tmp, std::strerror(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(fmt::format("{}: {}", path, std::strerror(errno)));
  placed = true;
  // The rename itself reaches the disk with the folder.
  std::string dir = std::filesystem::path(path).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// The file a link points to is the one to rewrite: replacing the link by
// a regular file would leave its target stale for whatever else reads it.
std::string followLinks(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::canonical(path, ec);
  return ec ? path : target.string();
}

// A change killed between making its temporary file and renaming it leaves
// the file behind. Under the lock on the current file no other change has
// one open, so every one left is stale.
void removeStaleTemporaries(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string prefix = p.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(p.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix))
      std::filesystem::remove(entry.path(), ec);
  }
}

Status checkFolder(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (::access(dir.c_str(), W_OK) != 0)
    return fail(Error::wrap(fmt::format("{}: the folder is not writable", dir), badKeysFile));
  return {};
}

}  // namespace

Status updateKeysFile(const std::string& named, const std::function<Status(KeysText&)>& change) {
  const std::string path = followLinks(named);
  if (auto ok = checkFolder(path); !ok) return ok;
  Locked f;
  if (auto ok = lockFile(path, f); !ok) return ok;
  removeStaleTemporaries(path);
  auto before = readAll(f.fd);
  if (!before) return fail(Error::wrap(path + ": ", before.error()));
  KeysText keys(*before);
  if (auto ok = change(keys); !ok) return ok;
  std::string after = keys.text();
  if (after == *before) return {};
  return replace(path, f.st, after);
}

Result<KeysText> readKeysFile(const std::string& path) {
  // Changes replace the file whole, so a plain read sees one version.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(Error::wrap(fmt::format("{}: {}", path, std::strerror(errno)), badKeysFile));
  Defer closeFd([fd] { ::close(fd); });
  auto text = readAll(fd);
  if (!text) return fail(Error::wrap(path + ": ", text.error()));
  return KeysText(*text);
}
