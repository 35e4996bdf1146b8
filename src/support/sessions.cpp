#include "support/sessions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "base/relay_hello.h"
#include "support/audit.h"
#include "support/keys_file.h"

namespace fs = std::filesystem;

namespace {

// The fields of /proc/PID/stat after the command name, which is in
// parentheses and may hold spaces; with the name itself.
struct ProcStat {
  std::string comm;
  std::vector<std::string> rest;  // from field 3 (state) on
};

std::optional<ProcStat> procStat(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s{text.substr(open + 1, close - open - 1), {}};
  std::istringstream fields(text.substr(close + 1));
  for (std::string f; fields >> f;) s.rest.push_back(f);
  return s;
}

// A process's start time (field 22 of /proc/PID/stat), or 0 when it is
// gone.
long long processStart(pid_t pid) {
  auto s = procStat(pid);
  if (!s || s->rest.size() < 20) return 0;
  return std::stoll(s->rest[19]);
}

// sshd's process for this connection: the hook's parent, or its parent's
// parent when a shell ran the hook without exec. OpenSSH from 9.8 names it
// sshd-session.
pid_t connectionProcess() {
  pid_t pid = ::getppid();
  for (int up = 0; up < 3 && pid > 1; ++up) {
    auto s = procStat(pid);
    if (!s || s->rest.size() < 2) return 0;
    if (s->comm == "sshd" || s->comm == "sshd-session") return pid;
    pid = static_cast<pid_t>(std::stol(s->rest[1]));
  }
  return 0;
}

// "ssh-ed25519 AAAA..." of the first public key the client logged in with.
std::string authKey(const std::string& authInfo) {
  std::istringstream lines(authInfo);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string method, type, blob;
    if (words >> method >> type >> blob && method == "publickey") return type + " " + blob;
  }
  return "";
}

// "203.0.113.5:51234", "[2001:db8::5]:51234".
std::string clientOf(const std::string& connection) {
  std::istringstream words(connection);
  std::string addr, port;
  if (!(words >> addr >> port)) return "";
  return addr.find(':') == std::string::npos ? addr + ":" + port : "[" + addr + "]:" + port;
}

std::string recordText(const LiveSession& s) {
  return fmt::format(
      "pid={}\nstarted={}\nmachine={}\nasked={}\nfrom={}\nsince={}\nkey={}\nexpires={}\nnote={}\n",
      s.pid, s.started, s.machine, s.asked, escapedText(s.from), s.since, s.key, s.expires,
      escapedText(s.note));
}

std::optional<LiveSession> parseRecord(const fs::path& file) {
  std::ifstream in(file);
  std::map<std::string, std::string> f;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  LiveSession s;
  try {
    s.pid = static_cast<pid_t>(std::stol(f.at("pid")));
    s.started = std::stoll(f.at("started"));
    s.machine = std::stoll(f.at("machine"));
    s.asked = std::stoll(f.at("asked"));
    s.since = std::stoll(f.at("since"));
    s.expires = std::stoll(f.at("expires"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  s.from = f["from"];
  s.key = f["key"];
  s.note = f["note"];
  return s;
}

Status writeRecord(const fs::path& folder, const LiveSession& s) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / std::to_string(s.pid),
                 fresh = folder / ("." + file.filename().string());
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << recordText(s);
    out.close();
    if (!out) return fail(fmt::format("session record {}: cannot write", fresh.string()));
  }
  fs::rename(fresh, file, ec);
  if (ec) return fail(fmt::format("session record {}: {}", file.string(), ec.message()));
  return {};
}

AuditEvent sessionEvent(const char* what, const LiveSession& s) {
  return {.when = std::time(nullptr),
          .what = what,
          .operatorName = "laptop",
          .machine = s.machine,
          .asked = s.asked,
          .from = s.from,
          .key = s.key,
          .expires = s.expires,
          .note = s.note};
}

volatile sig_atomic_t hookSignalled = 0;
void onHookSignal(int) { hookSignalled = 1; }

// Until the channel ends (end of file, an error, a hang-up) or sshd sends a
// signal. What the laptop writes is read and dropped.
void waitForEnd(int channel) {
  struct sigaction sa {};
  sa.sa_handler = onHookSignal;  // no SA_RESTART: poll returns at once
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  char buf[4096];
  while (!hookSignalled) {
    pollfd p{channel, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (::read(channel, buf, sizeof buf) <= 0) return;
  }
}

}  // namespace

std::string sessionsFolder(const std::string& auditFile) {
  return (fs::path(auditFile).parent_path() / "sessions").string();
}

std::vector<LiveSession> liveSessions(const std::string& folder) {
  std::vector<LiveSession> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(".")) continue;
    auto s = parseRecord(e.path());
    if (s && s->pid > 0 && processStart(s->pid) == s->started) {
      out.push_back(*s);
    } else {
      std::error_code gone;
      fs::remove(e.path(), gone);  // its connection is over
    }
  }
  std::sort(out.begin(), out.end(),
            [](const LiveSession& a, const LiveSession& b) { return a.since < b.since; });
  return out;
}

int runSessionHook(const HookInput& in, const std::string& keysFile, const std::string& auditFile,
                   int channel, int reply, std::ostream& err) {
  LiveSession s;
  s.pid = connectionProcess();
  s.started = s.pid ? processStart(s.pid) : 0;
  s.since = std::time(nullptr);
  s.from = clientOf(in.connection);
  const std::string key = authKey(in.authInfo);
  s.key = fingerprint(key);
  if (auto keys = readKeysFile(keysFile)) {
    for (const IssuedKey& k : keys->issued())
      if (k.key == key) {
        s.machine = k.machine;
        s.expires = k.expires;
        s.note = k.note;
      }
  }
  const int64_t asked = helloMachine(in.command).value_or(0);
  if (asked != s.machine) s.asked = asked;

  const std::string folder = sessionsFolder(auditFile);
  int rc = 0;
  auto complain = [&](const Status& st) {
    if (st) return;
    fmt::print(err, "tolvaris-support session: {}\n", st.error().message());
    rc = 1;
  };
  // The record first: once the log shows the connection, end finds it.
  if (s.pid) complain(writeRecord(folder, s));
  complain(appendAudit(auditFile, {sessionEvent("connect", s)}));
  // The laptop waits for this line before it hangs up after a refusal, so
  // that the refusal is recorded first.
  const std::string said = rc == 0 ? "recorded\n" : "not recorded\n";
  (void)!::write(reply, said.data(), said.size());
  waitForEnd(channel);
  if (s.pid) {
    std::error_code ec;
    fs::remove(fs::path(folder) / std::to_string(s.pid), ec);
  }
  complain(appendAudit(auditFile, {sessionEvent("disconnect", s)}));
  return rc;
}

bool endConnection(pid_t pid, std::chrono::milliseconds wait) {
  const long long started = processStart(pid);
  if (started == 0) return true;
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Gone, or a new process under the same pid.
  while (processStart(pid) == started) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no wait for a non-child
  }
  return true;
}
