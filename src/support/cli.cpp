#include "support/cli.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <thread>

#include "base/crypto_init.h"
#include "base/site.h"
#include "base/utf8.h"
#include "support/audit.h"
#include "support/keys_file.h"
#include "support/relay_kit.h"
#include "support/relay_setup.h"
#include "support/relay_state.h"
#include "support/sessions.h"
#include "tunnel/rescuecode/code.h"

namespace {

constexpr double kDefaultHours = 4;
constexpr double kMaxHours = 72;
constexpr size_t kMaxNote = 200;
constexpr auto kLogTimeout = std::chrono::seconds(10);
constexpr auto kFollowPoll = std::chrono::seconds(1);
constexpr auto kEndWait = std::chrono::seconds(2);

const char* const kUsage =
    "usage: tolvaris-support [--keys FILE] [--audit FILE] COMMAND [ARGS]\n"
    "\n"
    "  issue MACHINE [--hours H] [--note TEXT]   a new access code for machine 1-50\n"
    "  list                                      codes in force, and who is connected\n"
    "  revoke MACHINE|FINGERPRINT [--now]        remove codes (--now: and end the session)\n"
    "  end MACHINE                               end the machine's session now\n"
    "  history [MACHINE]                         codes and sessions: who, when, from where\n"
    "  reach MACHINE  (or status)                how to reach a connected machine\n"
    "  log MACHINE [--follow]                    the laptop's live log\n"
    "  relay-config [--host-key FILE.pub]        the relay's sshd block and host key\n"
    "  relay-setup [--port N] [--host NAME]      make this host the relay (as root)\n"
    "  plan MACHINE                              the machine's plan, KEY=VALUE\n"
    "  session                                   run by sshd for each laptop session\n"
    "\n"
    "--keys FILE: the authorized-keys file (default: the relay user's\n"
    "~/.ssh/authorized_keys). --audit FILE: the audit log (default\n"
    "/var/log/tolvaris-support/audit.log); a change it cannot record is not\n"
    "made. COMMAND --help tells more. Exit status: 0 done, 1 failed, 2 bad\n"
    "input (nothing changed).\n";

const std::map<std::string, std::string> kHelp = {
    {"issue",
     "usage: tolvaris-support issue MACHINE [--hours H] [--note TEXT]\n"
     "Makes a new access code for machine MACHINE (1-50) and prints it once, on\n"
     "the first line, as five groups of four: read it out to the person on site.\n"
     "The relay keeps only the key derived from it, confined to the machine's\n"
     "relay ports, for H hours (default 4, at most 72, fractions allowed). The\n"
     "note (a ticket, a name) goes into the key's comment. Expired codes of this\n"
     "tool are removed from the file on every change.\n"},
    {"list",
     "usage: tolvaris-support list\n"
     "The codes in force (machine, expiry, time left, key fingerprint, note) and\n"
     "whether each is in use now. Under a code in use: since when and from which\n"
     "address its laptop is connected. Under a machine: the refused attempts of\n"
     "the last 10 minutes, when a laptop named another machine than its code's\n"
     "(\"a code for machine 1 asked for machine 7's ports\", on both rows).\n"
     "Connected machines without a code in force are listed too.\n"},
    {"revoke",
     "usage: tolvaris-support revoke MACHINE|FINGERPRINT [--now]\n"
     "Removes every code of the machine, or the one with that key fingerprint\n"
     "(SHA256:..., as list shows it). A laptop already connected stays so\n"
     "until it disconnects (with --now, its session is ended at once); it\n"
     "cannot log in again. Exit status 1 when nothing matched.\n"},
    {"history",
     "usage: tolvaris-support history [MACHINE]\n"
     "The audit log's lines, of one machine or all, oldest first: each issue,\n"
     "revoke, expiry, prune of an expired code and end of a session by an\n"
     "operator, and each connect and disconnect of a laptop (operator=laptop,\n"
     "from its address), with its time (UTC), key fingerprint, expiry and note.\n"
     "asked=N: the laptop named machine N, whose ports its code does not open.\n"
     "Codes are never in it.\n"},
    {"end",
     "usage: tolvaris-support end MACHINE\n"
     "Ends the session of the laptop connected with a code for MACHINE at once\n"
     "(its sshd process on the relay). With its code still in force the laptop\n"
     "connects again after a few seconds: revoke --now keeps it out. Needs root\n"
     "or the relay user. Exit status 1 when the machine is not connected.\n"},
    {"reach",
     "usage: tolvaris-support reach MACHINE   (or: status MACHINE)\n"
     "Whether the machine is connected (since when, from where, with which code,\n"
     "and refused attempts) and, port by port, the addresses on the\n"
     "relay that lead to its router, controller and live log, with commands to\n"
     "use them here and from your own desk. Exit status 1 when not connected.\n"},
    {"log",
     "usage: tolvaris-support log MACHINE [--follow [--no-times]]\n"
     "Prints the live log of the laptop connected for MACHINE. With --follow,\n"
     "keeps printing new lines until Ctrl+C or until its output is closed, also\n"
     "across reconnections, each line after the relay's time of receipt (UTC)\n"
     "unless --no-times.\n"},
    {"relay-config",
     "usage: tolvaris-support relay-config [--host-key FILE.pub]\n"
     "Prints the sshd_config block for the relay user, to append to\n"
     "/etc/ssh/sshd_config, followed by the relay's host key line (default\n"
     "/etc/ssh/ssh_host_ed25519_key.pub) to build the laptop program with.\n"},
    {"relay-setup",
     "usage: tolvaris-support relay-setup [--port N] [--host NAME]\n"
     "Makes this host the relay, as root: the relay user and its keys file,\n"
     "the group tolvaris-support (staff) with a sudo rule to run this tool as\n"
     "the relay user, the audit log's folder, and sshd's settings for the\n"
     "relay user in /etc/ssh/sshd_config.d/, listening on port N too (default\n"
     "8443, the laptops' port) beside sshd's own ports. sshd -t checks the new\n"
     "settings before sshd reloads them; when it fails the old ones stay. Run\n"
     "again, it changes only what differs. Last it prints the line to build\n"
     "the laptop program with (NAME: how laptops reach this host; default its\n"
     "host name).\n"},
    {"plan",
     "usage: tolvaris-support plan MACHINE\n"
     "The machine's addresses and relay ports as KEY=VALUE lines, for scripts.\n"},
    {"session",
     "usage: tolvaris-support session\n"
     "The relay's session hook: sshd runs it (ForceCommand, with ExposeAuthInfo)\n"
     "for the session each laptop opens once logged in. It records the\n"
     "connection (code, address, the machine the laptop named) in the audit log\n"
     "and for list, reach and end, and its end once the connection closes.\n"},
};

struct UsageError {
  std::string message;
};

// The parsed command line: the command, its words and its options.
struct Command {
  std::string name;
  std::vector<std::string> words;
  std::map<std::string, std::string> options;  // "--hours" -> "2"; flags -> ""
  std::string keys;
  std::string audit;
  bool help = false;

  std::string auditFile() const { return audit.empty() ? kDefaultAuditFile : audit; }
};

Command parse(const std::vector<std::string>& args) {
  static const std::map<std::string, std::map<std::string, bool>> kAllowed = {
      // option -> takes a value
      {"issue", {{"--hours", true}, {"--note", true}}},
      {"list", {}},
      {"revoke", {{"--now", false}}},
      {"end", {}},
      {"history", {}},
      {"reach", {}},
      {"log", {{"--follow", false}, {"--no-times", false}}},
      {"relay-config", {{"--host-key", true}}},
      {"relay-setup", {{"--port", true}, {"--host", true}}},
      {"plan", {}},
      {"session", {}},
  };
  Command c;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
      return args[++i];
    };
    if (a == "--keys") {
      c.keys = value();
    } else if (a == "--audit") {
      c.audit = value();
    } else if (a == "--help" || a == "-h") {
      c.help = true;
    } else if (c.name.empty() && !a.starts_with("-")) {
      c.name = a == "status" ? "reach" : a;
      if (!kAllowed.contains(c.name)) throw UsageError{"unknown command \"" + a + "\""};
    } else if (a.starts_with("--") && !c.name.empty()) {
      auto it = kAllowed.at(c.name).find(a);
      if (it == kAllowed.at(c.name).end())
        throw UsageError{"unknown option " + a + " for " + c.name};
      c.options[a] = it->second ? value() : "";
    } else if (a.starts_with("-") && a != "-") {
      throw UsageError{"unknown option " + a};
    } else {
      c.words.push_back(a);
    }
  }
  return c;
}

void wantWords(const Command& c, size_t n, const char* what) {
  if (c.words.size() != n) throw UsageError{fmt::format("{} takes {}", c.name, what)};
}

// Digits only, no sign, space or leading zero ("+7", " 7", "07" are not
// numbers here: a typo should fail, not pick a machine); with `fraction`,
// one decimal point between digits is allowed too.
bool plainDecimal(std::string_view s, bool fraction) {
  size_t point = fraction ? s.find('.') : std::string_view::npos;
  std::string_view whole = s.substr(0, point);
  auto digits = [](std::string_view d) {
    return !d.empty() &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || (whole.size() > 1 && whole[0] == '0')) return false;
  return point == std::string_view::npos || digits(s.substr(point + 1));
}

Site machine(const std::string& word) {
  long long n = 0;
  if (plainDecimal(word, false) && word.size() <= 6) n = std::stoll(word);
  auto site = SiteFor(n);
  if (!site)
    throw UsageError{fmt::format("bad machine number \"{}\": {}", word, site.error().message())};
  return *site;
}

bool validUtf8(std::string_view s) {
  for (Rune r; !s.empty(); s.remove_prefix(r.width)) {
    r = decodeRune(s);
    if (r.value == kReplacementChar && r.width == 1) return false;
  }
  return true;
}

std::string utc(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min);
}

std::string timeLeft(time_t seconds) {
  if (seconds <= 0) return "expired";
  if (seconds < 3600) return fmt::format("{}m", (seconds + 59) / 60);
  return fmt::format("{}h{:02}m", seconds / 3600, seconds / 60 % 60);
}

std::string defaultKeysFile(const std::string& user) {
  const passwd* pw = getpwnam(user.c_str());
  if (!pw)
    throw UsageError{
        fmt::format("no user \"{}\" on this host: name the keys file with --keys", user)};
  return std::string(pw->pw_dir) + "/.ssh/authorized_keys";
}

// A fresh code from the system's strong random source: 20 characters of
// the alphabet, 5 bits each (256 is a multiple of 32, so no bias).
std::string newCode() {
  unsigned char bytes[rescuecode::kCodeLength];
  randomBytes(bytes, sizeof bytes);
  std::string code;
  for (unsigned char b : bytes) code += rescuecode::kAlphabet[b % rescuecode::kAlphabet.size()];
  return code;
}

std::string grouped(const std::string& code) {
  std::string out;
  for (size_t i = 0; i < code.size(); i += 4) out += (i ? "-" : "") + code.substr(i, 4);
  return out;
}

// The failure of a keys-file change: bad input (2) or a failure (1).
int keysError(const Error& e, std::ostream& err) {
  fmt::print(err, "tolvaris-support: {}\n", e.message());
  return e.is(badKeysFile) ? kExitUsage : kExitFailed;
}

void printPorts(const Site& s, const std::string& bind, std::ostream& out) {
  for (const RelayPort& p : relayPorts(s))
    fmt::print(out, "  {}:{:<6} {:<12} {}\n", bind, p.port, p.name, p.leadsTo);
}

AuditEvent auditEvent(const char* what, time_t now, const IssuedKey& k) {
  return {.when = now,
          .what = what,
          .operatorName = operatorName(),
          .machine = k.machine,
          .asked = 0,
          .from = {},
          .key = fingerprint(k.key),
          .expires = k.expires,
          .note = k.note};
}

// Drops the expired codes of ours; the events that record it.
std::vector<AuditEvent> pruned(KeysText& text, time_t now) {
  std::vector<AuditEvent> events;
  text.remove([&](const IssuedKey& k) {
    if (k.expires > now) return false;
    events.push_back(auditEvent("prune", now, k));
    return true;
  });
  return events;
}

int issue(const Command& c, const SupportOptions& o, const std::string& keys, std::ostream& out,
          std::ostream& err) {
  wantWords(c, 1, "one machine number");
  const Site site = machine(c.words[0]);
  double hours = kDefaultHours;
  if (c.options.contains("--hours")) {
    const std::string& h = c.options.at("--hours");
    hours = plainDecimal(h, true) && h.size() <= 12 ? std::strtod(h.c_str(), nullptr) : 0;
    if (hours * 60 < 1 || hours > kMaxHours)
      throw UsageError{fmt::format("--hours must be a number from 1/60 to {}", kMaxHours)};
  }
  std::string note = c.options.contains("--note") ? c.options.at("--note") : "";
  if (note.size() > kMaxNote || !validUtf8(note) ||
      std::any_of(note.begin(), note.end(),
                  [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }))
    throw UsageError{fmt::format("--note must be one line of at most {} bytes of text", kMaxNote)};

  const std::string code = newCode();
  auto key = rescuecode::deriveKey(code);
  if (!key) return keysError(key.error(), err);
  const time_t now = std::time(nullptr);
  IssuedKey k{site.Number, now, now + time_t(std::lround(hours * 3600)),
              rescuecode::publicKeyLine(*key), note};
  auto done = updateKeysFile(keys, [&](KeysText& text) -> Status {
    std::vector<AuditEvent> events = pruned(text, now);
    events.push_back(auditEvent("issue", now, k));
    text.add(keyLine(k, o.relayBind));
    return appendAudit(c.auditFile(), events);
  });
  if (!done) return keysError(done.error(), err);
  fmt::print(out, "{}\n", grouped(code));
  fmt::print(out,
             "Access code for machine {}, valid until {} UTC. It is shown only this once:\n"
             "read it out to the person on site.\n"
             "Key {}\n"
             "Relay ports of machine {} while its laptop is connected:\n",
             site.Number, utc(k.expires), fingerprint(k.key), site.Number);
  printPorts(site, o.relayBind, out);
  return 0;
}

constexpr time_t kRefusedWindow = 600;

std::string utcSeconds(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", parts.tm_year + 1900, parts.tm_mon + 1,
                     parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// A laptop that logged in with a code for one machine and named another:
// the relay refused it every port it asked for.
struct Refusal {
  time_t when = 0;
  int64_t machine = 0;  // the code's
  int64_t asked = 0;
  std::string from;
};

// The latest refusal of each pair of machines in the last kRefusedWindow
// (a refused laptop tries again every half minute or so).
std::vector<Refusal> recentRefusals(const std::string& audit, time_t now) {
  std::map<std::pair<int64_t, int64_t>, Refusal> latest;
  auto lines = auditHistory(audit, 0);
  if (!lines) return {};
  for (const std::string& line : *lines) {
    const size_t word = line.find(' ') + 1;
    if (line.compare(word, 8, "connect ") != 0 || auditField(line, "asked").empty()) continue;
    Refusal r{auditTime(line), 0, 0, auditField(line, "from")};
    if (r.when < now - kRefusedWindow) continue;
    try {
      r.machine = std::stoll(auditField(line, "machine"));
      r.asked = std::stoll(auditField(line, "asked"));
    } catch (const std::exception&) {
      continue;
    }
    // Machine 0: the hook could not tell the key (a laptop that hung up
    // before sshd's note of it was read); nothing to say of its code.
    if (r.machine != 0) latest[{r.machine, r.asked}] = r;
  }
  std::vector<Refusal> out;
  for (const auto& [pair, r] : latest) out.push_back(r);
  return out;
}

std::string refusalText(const Refusal& r) {
  return fmt::format("refused {} UTC: a code for machine {} asked for machine {}'s ports (from {})",
                     utcSeconds(r.when), r.machine, r.asked, r.from);
}

std::string sessionText(const LiveSession& l) {
  return fmt::format("connected since {} UTC from {}", utcSeconds(l.since), l.from);
}

// The recorded connections holding machine n's ports.
std::vector<LiveSession> sessionsOf(const std::vector<LiveSession>& all, int64_t n) {
  std::vector<LiveSession> out;
  for (const LiveSession& l : all)
    if (l.machine == n && l.asked == 0) out.push_back(l);
  return out;
}

int list(const Command& c, const std::string& keys, std::ostream& out, std::ostream& err) {
  wantWords(c, 0, "no arguments");
  auto text = readKeysFile(keys);
  if (!text) return keysError(text.error(), err);
  const time_t now = std::time(nullptr);
  std::vector<IssuedKey> inForce;
  for (const IssuedKey& k : text->issued())
    if (k.expires > now) inForce.push_back(k);
  std::sort(inForce.begin(), inForce.end(), [](const IssuedKey& a, const IssuedKey& b) {
    return std::tie(a.machine, a.expires) < std::tie(b.machine, b.expires);
  });
  const auto live = liveSessions(sessionsFolder(c.auditFile()));
  const auto refusals = recentRefusals(c.auditFile(), now);
  const char* row = "{:<8} {:<17} {:<7} {:<10} {:<51} {}\n";
  auto detail = [&](const std::string& line) { fmt::print(out, "{:<8} {}\n", "", line); };
  fmt::print(out, fmt::runtime(row), "MACHINE", "EXPIRES (UTC)", "LEFT", "CONNECTED", "FINGERPRINT",
             "NOTE");
  for (int64_t n = 1; n <= kMaxMachineNumber; ++n) {
    const bool listening = portListening(SiteFor(n)->PortSSH);
    auto sessions = sessionsOf(live, n);
    const bool unrecorded = sessions.empty();
    bool any = false;
    for (const IssuedKey& k : inForce) {
      if (k.machine != n) continue;
      any = true;
      auto used = std::find_if(sessions.begin(), sessions.end(),
                               [&](const LiveSession& l) { return l.key == fingerprint(k.key); });
      // Without records (a laptop or relay of an older build) only the
      // ports tell, not which code.
      const bool connected = used != sessions.end() || (listening && unrecorded);
      fmt::print(out, fmt::runtime(row), n, utc(k.expires), timeLeft(k.expires - now),
                 connected ? "yes" : "no", fingerprint(k.key), escapedText(k.note));
      if (used != sessions.end()) {
        detail(sessionText(*used));
        sessions.erase(used);
      }
    }
    // Still connected with a code that expired or was revoked since: sshd
    // checks a key's expiry only when it logs in.
    for (const LiveSession& l : sessions) {
      any = true;
      fmt::print(out, fmt::runtime(row), n, utc(l.expires), "gone", "yes", l.key,
                 escapedText(l.note));
      detail(sessionText(l));
    }
    const bool refused = std::any_of(refusals.begin(), refusals.end(), [n](const Refusal& r) {
      return r.machine == n || r.asked == n;
    });
    if (!any && (listening || refused))
      fmt::print(out, fmt::runtime(row), n, "-", "-", listening ? "yes" : "no",
                 "(no code in force)", "");
    for (const Refusal& r : refusals)
      if (r.machine == n || r.asked == n) detail(refusalText(r));
  }
  return 0;
}

std::vector<int64_t> relayPortsOf(const Site& s) {
  std::vector<int64_t> ports;
  for (const PortPlan& p : kPortPlan) ports.push_back(relayPortOf(s, p));
  return ports;
}

AuditEvent endEvent(const LiveSession& l) {
  return {.when = std::time(nullptr),
          .what = "end",
          .operatorName = operatorName(),
          .machine = l.machine,
          .asked = 0,
          .from = l.from,
          .key = l.key,
          .expires = l.expires,
          .note = l.note};
}

// Ends machine s's connections (only those with a key in `keys`, when
// given): each is recorded in the audit log first, then its sshd process
// ends it. Done once the processes are gone. A connection without a
// record (an older laptop or relay) is found by its ports, as root only.
// Without a connection: exit status 1, or 0 and nothing said when `quiet`.
int endSession(const Site& s, const std::string& audit, std::ostream& out, std::ostream& err,
               const std::set<std::string>& keys = {}, bool quiet = false) {
  std::vector<pid_t> pids;
  std::vector<AuditEvent> events;
  const auto recorded = sessionsOf(liveSessions(sessionsFolder(audit)), s.Number);
  for (const LiveSession& l : recorded)
    if (keys.empty() || keys.contains(l.key)) {
      pids.push_back(l.pid);
      events.push_back(endEvent(l));
    }
  if (recorded.empty()) {
    for (pid_t pid : listeningProcesses(relayPortsOf(s))) pids.push_back(pid);
    if (!pids.empty()) {
      LiveSession unrecorded;
      unrecorded.machine = s.Number;
      events.push_back(endEvent(unrecorded));
    }
  }
  if (pids.empty()) {
    if (quiet) return 0;
    if (portListening(s.PortSSH)) {
      fmt::print(err,
                 "tolvaris-support: machine {}'s session belongs to another user: run as "
                 "root or as the relay user\n",
                 s.Number);
      return kExitFailed;
    }
    fmt::print(err, "tolvaris-support: machine {} is not connected\n", s.Number);
    return kExitFailed;
  }
  if (auto logged = appendAudit(audit, events); !logged) {
    fmt::print(err, "tolvaris-support: {}\n", logged.error().message());
    return kExitFailed;
  }
  const bool ended =
      std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return endConnection(pid, kEndWait); });
  if (!ended) {
    fmt::print(err, "tolvaris-support: machine {}'s session did not end within {} s\n", s.Number,
               kEndWait.count());
    return kExitFailed;
  }
  fmt::print(out, "Ended the session of machine {}.\n", s.Number);
  return 0;
}

int end(const Command& c, std::ostream& out, std::ostream& err) {
  wantWords(c, 1, "one machine number");
  return endSession(machine(c.words[0]), c.auditFile(), out, err);
}

int history(const Command& c, std::ostream& out, std::ostream& err) {
  if (c.words.size() > 1) throw UsageError{"history takes at most one machine number"};
  const int64_t n = c.words.empty() ? 0 : machine(c.words[0]).Number;
  auto lines = auditHistory(c.auditFile(), n);
  if (!lines) {
    fmt::print(err, "tolvaris-support: {}\n", lines.error().message());
    return kExitFailed;
  }
  for (const std::string& line : withExpiries(*lines, std::time(nullptr))) out << line << '\n';
  return 0;
}

int revoke(const Command& c, const std::string& keys, std::ostream& out, std::ostream& err) {
  wantWords(c, 1, "a machine number or a key fingerprint");
  const std::string& what = c.words[0];
  std::function<bool(const IssuedKey&)> match;
  if (what.starts_with("SHA256:")) {
    match = [&](const IssuedKey& k) { return fingerprint(k.key) == what; };
  } else {
    const int64_t n = machine(what).Number;
    match = [n](const IssuedKey& k) { return k.machine == n; };
  }
  size_t removed = 0;
  std::set<int64_t> machines;         // of the codes removed
  std::set<std::string> removedKeys;  // their fingerprints
  const time_t now = std::time(nullptr);
  auto done = updateKeysFile(keys, [&](KeysText& text) -> Status {
    std::vector<AuditEvent> events;
    removed = text.remove([&](const IssuedKey& k) {
      if (k.expires <= now || !match(k)) return false;
      machines.insert(k.machine);
      removedKeys.insert(fingerprint(k.key));
      events.push_back(auditEvent("revoke", now, k));
      return true;
    });
    if (removed == 0) return {};
    for (AuditEvent& e : pruned(text, now)) events.push_back(std::move(e));
    return appendAudit(c.auditFile(), events);
  });
  if (!done) return keysError(done.error(), err);
  if (removed == 0) {
    fmt::print(err, "tolvaris-support: no code in force matches {}\n", what);
    return kExitFailed;
  }
  fmt::print(out, "Revoked {} code{} of {}.\n", removed, removed == 1 ? "" : "s", what);
  int rc = 0;
  if (c.options.contains("--now"))
    for (int64_t n : machines)
      rc = std::max(rc, endSession(*SiteFor(n), c.auditFile(), out, err, removedKeys, true));
  return rc;
}

// How support uses one relay port from a shell on the relay.
std::string useHint(const Site& s, const PortPlan& p, const std::string& host) {
  const int64_t port = relayPortOf(s, p);
  if (p.target == PortTarget::Report)
    return fmt::format("tolvaris-support log {} --follow   (or curl http://{}:{}/)", s.Number, host,
                       port);
  if (p.targetPort == 22) return fmt::format("ssh -p {} USER@{}", port, host);
  if (p.targetPort == 443)
    return fmt::format("curl -k https://{}:{}/   (or a browser through the forward below)", host,
                       port);
  return fmt::format("{}:{}", host, port);
}

int reach(const Command& c, const SupportOptions& o, std::ostream& out) {
  wantWords(c, 1, "one machine number");
  const Site s = machine(c.words[0]);
  const auto ports = relayPorts(s);
  const bool connected = portListening(s.PortSSH);
  const auto sessions = sessionsOf(liveSessions(sessionsFolder(c.auditFile())), s.Number);
  const auto refusals = recentRefusals(c.auditFile(), std::time(nullptr));
  auto said = [&] {
    for (const LiveSession& l : sessions)
      fmt::print(out, "  {}, code {}{}\n", sessionText(l), l.key,
                 l.note.empty() ? "" : " (" + escapedText(l.note) + ")");
    for (const Refusal& r : refusals)
      if (r.machine == s.Number || r.asked == s.Number)
        fmt::print(out, "  {}: check the machine number with the person on site\n", refusalText(r));
  };
  if (!connected) {
    fmt::print(out, "Machine {} is not connected: none of its relay ports is open.\n", s.Number);
    said();
    fmt::print(out, "Its relay ports, once its laptop connects:\n");
    printPorts(s, o.relayBind, out);
    return kExitFailed;
  }
  fmt::print(out, "Machine {} is connected.\n", s.Number);
  said();
  fmt::print(out, "On the relay:\n");
  std::string forwards;
  for (const RelayPort& p : ports) {
    const bool open = portListening(p.port);
    fmt::print(out, "  {}:{:<6} {:<12} {}{}\n", o.relayBind, p.port, p.name, p.leadsTo,
               open ? "" : "  (not open now)");
    if (open) forwards += fmt::format(" -L {0}:{1}:{0}", p.port, o.relayBind);
  }
  fmt::print(out, "Here on the relay:\n");
  for (const PortPlan& p : kPortPlan)
    fmt::print(out, "  {:<13} {}\n", std::string(p.name) + ":", useHint(s, p, o.relayBind));
  fmt::print(out,
             "From your desk, through the relay (you log in to it as yourself):\n"
             "  ssh -N{1} YOU@RELAY\n"
             "then use the same ports on your own {0}, e.g. https://{0}:{2}/\n",
             o.relayBind, forwards, s.PortHTTPS);
  return 0;
}

// Followed log text, each line after the time it was received.
class FollowedText {
 public:
  explicit FollowedText(bool times) : times_(times) {}
  std::string lines(std::string_view text, time_t now) {
    if (!times_) return std::string(text);
    std::string out;
    for (char ch : text) {
      if (lineStart_) out += isoUtc(now) + " ";
      out += ch;
      lineStart_ = ch == '\n';
    }
    return out;
  }

 private:
  bool times_;
  bool lineStart_ = true;
};

// Waits up to `limit`; true when the reader of `fd` has gone (a pipe or
// socket whose other end closed). Without a descriptor it just waits.
bool outputClosed(int fd, std::chrono::milliseconds limit) {
  if (fd < 0) {
    std::this_thread::sleep_for(limit);  // the log has no push
    return false;
  }
  pollfd p{fd, 0, 0};  // errors and hang-ups are always reported
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 &&
         (p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

int log(const Command& c, const SupportOptions& o, std::ostream& out, std::ostream& err) {
  wantWords(c, 1, "one machine number");
  const Site s = machine(c.words[0]);
  const std::string addr = fmt::format("{}:{}", o.relayBind, s.PortReport);
  auto body = httpGet(addr, kLogTimeout);
  if (!c.options.contains("--follow")) {
    if (!body) {
      fmt::print(err, "tolvaris-support: machine {}'s live log ({}): {}\n", s.Number, addr,
                 body.error().message());
      return kExitFailed;
    }
    out << *body << std::flush;
    return 0;
  }
  // Follows by polling: the log only grows while the laptop runs; a new
  // run (or a new laptop) starts a new log, which is printed whole.
  FollowedText text(!c.options.contains("--no-times"));
  std::string shown;
  bool away = false;
  for (;;) {
    if (body) {
      if (away) fmt::print(err, "[machine {} is back]\n", s.Number);
      away = false;
      if (body->starts_with(shown)) {
        out << text.lines(body->substr(shown.size()), std::time(nullptr));
      } else {
        out << text.lines("\n[a new log]\n" + *body, std::time(nullptr));
      }
      out << std::flush;
      shown = *body;
    } else if (!away) {
      fmt::print(err, "[machine {} is not connected ({}); waiting]\n", s.Number,
                 body.error().message());
      away = true;
    }
    // Waits for the next poll, or for the reader to go (an ssh session
    // without a terminal that ended): nothing else would end this.
    if (!out || outputClosed(o.outputFd, kFollowPoll)) return 0;
    body = httpGet(addr, kLogTimeout);
  }
}

int relaySetup(const Command& c, const SupportOptions& o, std::ostream& out, std::ostream& err) {
  wantWords(c, 0, "no arguments");
  RelaySetup s;
  s.user = o.relayUser;
  s.bind = o.relayBind;
  if (c.options.contains("--port")) {
    const std::string& p = c.options.at("--port");
    s.port = plainDecimal(p, false) && p.size() <= 5 ? std::stoi(p) : 0;
    if (s.port < 1 || s.port > 65535) throw UsageError{"--port must be a number from 1 to 65535"};
  }
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  s.host = c.options.contains("--host") ? c.options.at("--host") : name;
  if (s.host.empty() || s.host.find_first_of(" \t\"'$`\\") != std::string::npos)
    throw UsageError{"--host must be a host name"};
  if (::geteuid() != 0) {
    fmt::print(err, "tolvaris-support: relay-setup changes the system: run it as root\n");
    return kExitFailed;
  }
  std::error_code ec;
  s.toolPath = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (auto done = setUpRelay(s, out); !done) {
    fmt::print(err, "tolvaris-support: {}\n", done.error().message());
    return kExitFailed;
  }
  return 0;
}

int relayConfig(const Command& c, const SupportOptions& o, std::ostream& out, std::ostream& err) {
  wantWords(c, 0, "no arguments");
  std::string file = c.options.contains("--host-key") ? c.options.at("--host-key")
                                                      : "/etc/ssh/ssh_host_ed25519_key.pub";
  std::FILE* f = std::fopen(file.c_str(), "r");
  std::string line;
  if (f) {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, f)) line = buf;
    std::fclose(f);
  }
  // The key type and key, without the comment.
  const size_t type = line.find(' ');
  const size_t end = type == std::string::npos ? type : line.find_first_of(" \r\n", type + 1);
  if (!line.starts_with("ssh-ed25519 ") || end == type + 1) {
    fmt::print(err, "tolvaris-support: {}: not an Ed25519 host public key\n", file);
    return kExitUsage;
  }
  line = line.substr(0, end);
  std::error_code ec;
  const std::string tool = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  out << sshdBlock(o.relayUser, o.relayBind, sessionHook(tool, c.keys, c.audit));
  fmt::print(out,
             "# Host key of this relay ({}). Build the laptop program with\n"
             "#   -DRESCUE_RELAY_HOST_KEY=\"{}\"\n",
             file, line);
  return 0;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int session(const Command& c, const std::string& keys, std::ostream& err) {
  wantWords(c, 0, "no arguments");
  HookInput in;
  in.connection = environment("SSH_CONNECTION");
  in.command = environment("SSH_ORIGINAL_COMMAND");
  if (const std::string auth = environment("SSH_USER_AUTH"); !auth.empty()) {
    std::ifstream file(auth);
    in.authInfo.assign(std::istreambuf_iterator<char>(file), {});
  }
  return runSessionHook(in, keys, c.auditFile(), STDIN_FILENO, STDOUT_FILENO, err);
}

}  // namespace

int runSupport(const std::vector<std::string>& args, const SupportOptions& o, std::ostream& out,
               std::ostream& err) {
  try {
    Command c = parse(args);
    if (c.name.empty()) {
      (c.help ? out : err) << kUsage;
      return c.help ? 0 : kExitUsage;
    }
    if (c.help) {
      out << kHelp.at(c.name);
      return 0;
    }
    auto keys = [&] { return c.keys.empty() ? defaultKeysFile(o.relayUser) : c.keys; };
    if (c.name == "issue") return issue(c, o, keys(), out, err);
    if (c.name == "list") return list(c, keys(), out, err);
    if (c.name == "revoke") return revoke(c, keys(), out, err);
    if (c.name == "reach") return reach(c, o, out);
    if (c.name == "end") return end(c, out, err);
    if (c.name == "history") return history(c, out, err);
    if (c.name == "log") return log(c, o, out, err);
    if (c.name == "relay-config") return relayConfig(c, o, out, err);
    if (c.name == "relay-setup") return relaySetup(c, o, out, err);
    if (c.name == "session") return session(c, keys(), err);
    wantWords(c, 1, "one machine number");
    out << planVars(machine(c.words[0]), o.relayUser, o.relayBind);
    return 0;
  } catch (const UsageError& e) {
    fmt::print(err, "tolvaris-support: {}\n(tolvaris-support --help for the commands)\n",
               e.message);
    return kExitUsage;
  }
}
