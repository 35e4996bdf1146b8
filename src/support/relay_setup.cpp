#include "support/relay_setup.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "base/utf8.h"
#include "platform/subprocess.h"
#include "support/audit.h"
#include "support/relay_kit.h"
#include "support/sessions.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kGroup = "tolvaris-support";
constexpr const char* kDropIn = "/etc/ssh/sshd_config.d/tolvaris-support.conf";
constexpr const char* kSudoers = "/etc/sudoers.d/tolvaris-support";
constexpr const char* kSysctlDropIn = "/etc/sysctl.d/60-tolvaris-support.conf";
constexpr const char* kTmpfilesDropIn = "/etc/tmpfiles.d/tolvaris-support.conf";
constexpr const char* kHystartDetect = "/sys/module/tcp_cubic/parameters/hystart_detect";
constexpr const char* kAckTrainOnly = "1";

Status run(const std::string& program, const std::vector<std::string>& args) {
  auto done = runProcess(program, args, Collect::Combined);
  if (!done) return fail(program + ": " + done.error().message());
  if (!done->ok()) return fail(fmt::format("{}: {}: {}", program, done->status(), done->Output));
  return {};
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Puts `text` in place through a new file renamed over the old one.
Status writeText(const fs::path& p, const std::string& text, mode_t mode) {
  fs::path fresh = p;
  fresh += ".new";
  {
    std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) return fail("cannot write " + fresh.string());
  }
  ::chmod(fresh.c_str(), mode);
  std::error_code ec;
  fs::rename(fresh, p, ec);
  if (ec) return fail(fmt::format("{}: {}", p.string(), ec.message()));
  return {};
}

Status ensureGroup(std::ostream& out) {
  if (::getgrnam(kGroup)) return {};
  if (auto ok = run("groupadd", {"--system", kGroup}); !ok) return ok;
  fmt::print(out, "Made the group {} (support staff: add them to it).\n", kGroup);
  return {};
}

// The relay user's login shell runs the session hook (sshd starts a
// ForceCommand through it); the ForceCommand lets it run nothing else.
constexpr const char* kShell = "/bin/sh";

Status ensureUser(const std::string& user, std::ostream& out) {
  if (const passwd* pw = ::getpwnam(user.c_str())) {
    if (std::string(pw->pw_shell) == kShell) return {};
    if (auto ok = run("usermod", {"--shell", kShell, user}); !ok) return ok;
    fmt::print(out, "Gave the relay user {} the shell {} for the session hook.\n", user, kShell);
    return {};
  }
  if (auto ok = run("useradd", {"--system", "--create-home", "--shell", kShell, user}); !ok)
    return ok;
  // No password, but not locked: sshd takes keys only.
  if (auto ok = run("usermod", {"-p", "*", user}); !ok) return ok;
  fmt::print(out, "Made the relay user {}.\n", user);
  return {};
}

// A folder or file owned by `user` (and `group`, else the user's) with
// `mode`, made when missing and corrected when it differs.
Status ensurePath(const fs::path& p, bool folder, const std::string& user, const char* groupName,
                  mode_t mode, std::ostream& out) {
  const passwd* pw = ::getpwnam(user.c_str());
  const struct group* gr = groupName ? ::getgrnam(groupName) : nullptr;
  if (!pw || (groupName && !gr)) return fail("no user " + user + " or group");
  const gid_t gid = gr ? gr->gr_gid : pw->pw_gid;
  struct stat st {};
  bool changed = false;
  if (::stat(p.c_str(), &st) != 0) {
    std::error_code ec;
    if (folder)
      fs::create_directories(p, ec);
    else
      std::ofstream(p, std::ios::app).close();
    if (ec || ::stat(p.c_str(), &st) != 0) return fail("cannot make " + p.string());
    changed = true;
  }
  if (st.st_uid != pw->pw_uid || st.st_gid != gid) {
    if (::chown(p.c_str(), pw->pw_uid, gid) != 0) return fail("cannot chown " + p.string());
    changed = true;
  }
  if ((st.st_mode & 07777) != mode) {
    if (::chmod(p.c_str(), mode) != 0) return fail("cannot chmod " + p.string());
    changed = true;
  }
  if (changed) fmt::print(out, "Set up {}.\n", p.string());
  return {};
}

Status ensureSudoRule(const RelaySetup& s, std::ostream& out) {
  const std::string rule = fmt::format(
      "# Support staff run tolvaris-support as the relay user (written by relay-setup).\n"
      "%{} ALL=({}) NOPASSWD: {}\n",
      kGroup, s.user, s.toolPath);
  if (readText(kSudoers) == rule) return {};
  const std::string check = std::string(kSudoers) + ".check";
  if (auto ok = writeText(check, rule, 0440); !ok) return ok;
  Status valid = run("visudo", {"-cqf", check});
  if (valid) {
    std::error_code ec;
    fs::rename(check, kSudoers, ec);
    if (ec) return fail(fmt::format("{}: {}", kSudoers, ec.message()));
  } else {
    fs::remove(check);
    return valid;
  }
  fmt::print(out, "Wrote the sudo rule {}.\n", kSudoers);
  return {};
}

// The Port lines of sshd's other settings: ours must add the laptops' port
// without dropping those, and without repeating one (sshd would fail to
// bind it twice). None anywhere means sshd's default, 22.
std::vector<int> otherPorts() {
  std::vector<fs::path> files{"/etc/ssh/sshd_config"};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/etc/ssh/sshd_config.d", ec))
    if (e.path() != kDropIn && e.path().extension() == ".conf") files.push_back(e.path());
  const std::regex port(R"(^\s*[Pp][Oo][Rr][Tt]\s+(\d+)\s*$)");
  std::vector<int> ports;
  for (const auto& f : files) {
    std::istringstream text(readText(f));
    std::smatch m;
    for (std::string line; std::getline(text, line);)
      if (std::regex_match(line, m, port)) ports.push_back(std::stoi(m[1]));
  }
  return ports;
}

std::string dropIn(const RelaySetup& s) {
  std::string text = "# The Tolvaris rescue relay (written by tolvaris-support relay-setup).\n";
  auto ports = otherPorts();
  if (ports.empty()) text += "Port 22\n";
  if (std::find(ports.begin(), ports.end(), s.port) == ports.end())
    text += fmt::format("Port {}\n", s.port);
  return text + sshdBlock(s.user, s.bind, sessionHook(s.toolPath, "", ""));
}

Status ensureSshd(const RelaySetup& s, std::ostream& out) {
  const std::string wanted = dropIn(s);
  const bool existed = fs::exists(kDropIn);
  const std::string before = existed ? readText(kDropIn) : "";
  if (existed && before == wanted) return {};
  if (auto ok = writeText(kDropIn, wanted, 0644); !ok) return ok;
  // sshd -t wants its privilege separation folder, which the ssh service
  // makes when it starts (not yet, on a relay where sshd never ran).
  std::error_code ec;
  if (fs::create_directory("/run/sshd", ec)) ::chmod("/run/sshd", 0755);
  if (Status valid = run("/usr/sbin/sshd", {"-t"}); !valid) {
    if (existed)
      (void)writeText(kDropIn, before, 0644);
    else
      fs::remove(kDropIn);
    return fail("sshd refused the new settings, the old ones stay: " + valid.error().message());
  }
  fmt::print(out, "Wrote sshd's settings {}.\n", kDropIn);
  if (run("systemctl", {"is-active", "--quiet", "ssh"})) {
    if (auto ok = run("systemctl", {"reload", "ssh"}); !ok) return ok;
    fmt::print(out, "Reloaded sshd.\n");
  } else {
    fmt::print(out, "sshd is not running: start it (systemctl start ssh).\n");
  }
  return {};
}

// Writes the file of a kernel setting, with its folder, unless it holds
// `text` already.
Status writeSettingFile(const char* p, const std::string& text, std::ostream& out) {
  if (readText(p) == text) return {};
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  if (auto ok = writeText(p, text, 0644); !ok) return ok;
  fmt::print(out, "Wrote the kernel setting {}.\n", p);
  return {};
}

// A TCP setting of the relay's, kept in one sysctl.d file.
struct TcpSetting {
  const char* name;  // as sysctl names it
  int value;
  const char* why;      // the file's comment
  const char* missing;  // said when this kernel lacks it
};

// The longest wait between TCP retransmissions, 2 s instead of 120: after
// a laptop's link was cut for 20 s, the relay's next try then comes at most
// 2 s after the link is back. Linux 6.15 and later only. The kernel then
// gives any connection up after about 27 s of silence (15 retransmissions),
// not 15 minutes: sshd drops a silent laptop after 45 s anyway.
//
// sshd's socket wakes it to write only once less than 32 KB waits unsent
// there, instead of whenever its send buffer (grown to megabytes by a bulk
// transfer) has room. What waits there is ahead of every channel's next
// packet: typing beside an upload to a 1.5 MB/s laptop waited 430 ms for
// its echo (p50), 290 ms with this, at the same throughput.
const TcpSetting kTcpSettings[] = {
    {"net.ipv4.tcp_rto_max_ms", 2000,
     "Retransmit at least every 2 s, so that laptops' tunnels resume soon\n"
     "# after a cut of their link.",
     "This kernel has no net.ipv4.tcp_rto_max_ms (Linux 6.15 and later; Debian 12's "
     "6.1 lacks it): after a laptop's link was cut, traffic may take up to two "
     "minutes to resume.\n"},
    {"net.ipv4.tcp_notsent_lowat", 32 * 1024,
     "Keep about 32 KB at most unsent in a socket, so that a laptop's typing\n"
     "# does not queue behind megabytes of a bulk transfer.",
     "This kernel has no net.ipv4.tcp_notsent_lowat: typing beside a bulk "
     "transfer waits longer.\n"},
};

fs::path procPath(const std::string& name) {
  std::string p = name;
  std::replace(p.begin(), p.end(), '.', '/');
  return "/proc/sys/" + p;
}

// Quiet when the file and the kernel have them already; a setting this
// kernel lacks is told when the file is written.
Status ensureTcpSettings(std::ostream& out) {
  std::string wanted = "# Written by tolvaris-support relay-setup.\n", missing;
  std::vector<const TcpSetting*> present;
  bool current = true;
  for (const auto& t : kTcpSettings) {
    if (!fs::exists(procPath(t.name))) {
      missing += t.missing;
      continue;
    }
    present.push_back(&t);
    wanted += fmt::format("# {}\n{} = {}\n", t.why, t.name, t.value);
    current = current && trimSpace(readText(procPath(t.name))) == std::to_string(t.value);
  }
  if (readText(kSysctlDropIn) == wanted && current) return {};
  fmt::print(out, "{}", missing);
  if (auto ok = writeSettingFile(kSysctlDropIn, wanted, out); !ok) return ok;
  if (auto ok = run("sysctl", {"-p", kSysctlDropIn}); !ok) return ok;
  for (const auto* t : present) fmt::print(out, "Set {} to {}.\n", t->name, t->value);
  return {};
}

// CUBIC's slow start here ends on a train of closely spaced
// acknowledgements only, not also on a rise of the round trip. A laptop
// sending bulk fills its uplink's queue, so the acknowledgements of what
// the relay sends meanwhile come late, and the rise ended the relay's
// slow start at 16 packets: its next bulk transfer to that laptop took
// seconds to reach the link's rate (89 % of a 10 MB/s link over 12 s).
// A host-wide module setting; systemd-tmpfiles sets it again at boot.
Status ensureSlowStartExit(std::ostream& out) {
  if (!fs::exists(kHystartDetect)) {
    fmt::print(out, "This kernel has no CUBIC module settings ({}): left as it is.\n",
               kHystartDetect);
    return {};
  }
  const std::string wanted = fmt::format(
      "# CUBIC's slow start ends on acknowledgement trains only, not on a rising\n"
      "# round trip (written by tolvaris-support relay-setup).\n"
      "w {} - - - - {}\n",
      kHystartDetect, kAckTrainOnly);
  if (readText(kTmpfilesDropIn) == wanted && trimSpace(readText(kHystartDetect)) == kAckTrainOnly)
    return {};
  if (auto ok = writeSettingFile(kTmpfilesDropIn, wanted, out); !ok) return ok;
  std::ofstream param(kHystartDetect);
  param << kAckTrainOnly << "\n";
  param.close();
  if (!param) return fail(fmt::format("cannot write {}", kHystartDetect));
  fmt::print(out, "Set CUBIC's hystart_detect to {}.\n", kAckTrainOnly);
  return {};
}

std::string hostKeyLine() {
  std::istringstream in(readText("/etc/ssh/ssh_host_ed25519_key.pub"));
  std::string type, key;
  in >> type >> key;
  return type == "ssh-ed25519" ? type + " " + key : "";
}

}  // namespace

Status setUpRelay(const RelaySetup& s, std::ostream& out) {
  if (auto ok = ensureGroup(out); !ok) return ok;
  if (auto ok = ensureUser(s.user, out); !ok) return ok;
  const std::string home = ::getpwnam(s.user.c_str())->pw_dir;
  const std::vector<std::function<Status()>> paths = {
      [&] { return ensurePath(home + "/.ssh", true, s.user, nullptr, 0700, out); },
      [&] { return ensurePath(home + "/.ssh/authorized_keys", false, s.user, nullptr, 0600, out); },
      [&] {
        return ensurePath(fs::path(kDefaultAuditFile).parent_path(), true, s.user, kGroup, 02750,
                          out);
      },
      [&] { return ensurePath(kDefaultAuditFile, false, s.user, kGroup, 0640, out); },
      [&] {
        return ensurePath(sessionsFolder(kDefaultAuditFile), true, s.user, kGroup, 02750, out);
      },
  };
  for (const auto& ensure : paths)
    if (auto ok = ensure(); !ok) return ok;
  if (auto ok = ensureSudoRule(s, out); !ok) return ok;
  if (auto ok = ensureSshd(s, out); !ok) return ok;
  if (auto ok = ensureTcpSettings(out); !ok) return ok;
  if (auto ok = ensureSlowStartExit(out); !ok) return ok;
  const std::string key = hostKeyLine();
  if (key.empty()) return fail("no Ed25519 host key in /etc/ssh/ssh_host_ed25519_key.pub");
  fmt::print(out,
             "The relay is ready. Build the laptop program for it with:\n"
             "  cmake --preset windows -DRESCUE_RELAY_ADDRS={}:{} -DRESCUE_RELAY_HOST_KEY=\"{}\"\n",
             s.host, s.port, key);
  return {};
}
