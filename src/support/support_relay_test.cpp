// tolvaris-support against a real OpenSSH sshd run with its own
// relay-config block, and the laptop's tunnel code as the other side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <regex>
#include <sstream>

#include "base/defer.h"
#include "base/durations.h"
#include "base/http_server.h"
#include "log/diag_log.h"
#include "support/audit.h"
#include "support/cli.h"
#include "support/keys_file.h"
#include "support/relay_kit.h"
#include "support/relay_state.h"
#include "test_matchers.h"
#include "test_net.h"
#include "test_sshd.h"
#include "tunnel/rescuecode/code.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

const SupportOptions kOptions{"rescue", "127.0.0.1"};
const std::string kRefused =
    "the access code was refused. It may have expired: ask support for a new one";

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a condition
  }
  return true;
}

class SupportRelayTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!TestSshd::available()) GTEST_SKIP() << "needs root to run sshd as the relay";
    saved_ = durations();
    durations().backoffFirst = 20ms;
    durations().relayConnect = 2s;
    durations().relayProbe = 1s;
    // The relay's folder: the keys file, the audit log and the session
    // records, and a copy of the tool that the relay user can run (the
    // build folder may be closed to it).
    char name[] = "/tmp/support_relay_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    keys_ = dir_ + "/authorized_keys";
    audit_ = dir_ + "/audit.log";
    std::filesystem::copy_file(TEST_SUPPORT_PROGRAM, dir_ + "/tolvaris-support");
    std::ofstream(keys_).close();
    ASSERT_EQ(::chmod(name, 0755), 0);
    ASSERT_EQ(::chmod(keys_.c_str(), 0644), 0);
    // The relay as relay-config prints it: the global settings of the test
    // sshd are overridden by the block for the relay user.
    relay_ = std::make_unique<TestSshd>(
        "127.0.0.1:*", "",
        sshdBlock("rescue", "127.0.0.1", sessionHook(dir_ + "/tolvaris-support", keys_, audit_)) +
            "\tAuthorizedKeysFile " + keys_ + "\n");
    // As relay-setup leaves it, the folder belongs to the relay user, the
    // session hook writes there (test_sshd.sh has made the user).
    const passwd* relayUser = ::getpwnam("rescue");
    ASSERT_NE(relayUser, nullptr);
    ASSERT_EQ(::chown(name, relayUser->pw_uid, relayUser->pw_gid), 0);
  }
  void TearDown() override {
    if (saved_) durations() = *saved_;
    relay_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  int support(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"--keys", keys_, "--audit", audit_});
    std::ostringstream o, e;
    int rc = runSupport(args, kOptions, o, e);
    if (out) *out = o.str();
    return rc;
  }

  std::string issue(int machine) {
    std::string out;
    EXPECT_EQ(support({"issue", std::to_string(machine)}, &out), 0);
    return out.substr(0, out.find('\n'));
  }

  // The laptop's relay settings for `code`, typed with machine number
  // `typed` on the page.
  RelayConfig config(const std::string& code, int64_t typed = 0) {
    Settings settings;
    settings.relayHostKey = relay_->hostKeyLine();
    settings.relayUser = "rescue";
    settings.relayBind = "127.0.0.1";
    auto cfg = relayConfig(*rescuecode::accessFor(relay_->addr(), code), settings);
    EXPECT_TRUE(cfg.has_value());
    cfg->Machine = typed;
    return *cfg;
  }

  // The laptop's forwards of `machine`, all leading to `target`.
  static std::vector<Forward> forwardsOf(int machine, const std::string& target) {
    const Site s = *SiteFor(machine);
    std::vector<Forward> out = lanForwards(s);
    out.push_back(reportForward(s, target));
    for (Forward& f : out) f.TargetAddr = target;
    return out;
  }

  struct Running {
    Context ctx = Context::background().withCancel();
    std::future<Status> result;
    ~Running() { stop(); }
    void stop() {
      ctx.cancel();
      if (result.valid()) result.wait();
    }
  };
  std::unique_ptr<Running> run(const RelayConfig& cfg, std::vector<Forward> forwards,
                               std::function<void()> onUp) {
    auto r = std::make_unique<Running>();
    r->result = std::async(std::launch::async, [ctx = r->ctx, cfg, forwards, onUp] {
      return RunTunnel(ctx, cfg, forwards, onUp);
    });
    return r;
  }

  static std::string readText(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string history(int machine) {
    std::string out;
    EXPECT_EQ(support({"history", std::to_string(machine)}, &out), 0);
    return out;
  }

  std::optional<Durations> saved_;
  std::unique_ptr<TestSshd> relay_;
  std::string dir_, keys_, audit_;
};

TEST_F(SupportRelayTest, CodeOpensItsMachinesPortsOnly) {
  const std::string code = issue(14);
  testnet::Server echo(testnet::echo);
  std::promise<void> up;
  auto t = run(config(code), forwardsOf(14, echo.addr()), [&] { up.set_value(); });
  ASSERT_EQ(up.get_future().wait_for(20s), std::future_status::ready) << relay_->log();
  for (const RelayPort& p : relayPorts(*SiteFor(14))) {
    EXPECT_TRUE(portListening(p.port)) << p.name;
    EXPECT_EQ(testnet::exchange(int(p.port), "through " + p.name), "through " + p.name);
  }
  std::string listed, reach;
  EXPECT_EQ(support({"list"}, &listed), 0);
  EXPECT_THAT(listed, testing::ContainsRegex("\n14 .* yes "));
  EXPECT_EQ(support({"reach", "14"}, &reach), 0);
  EXPECT_THAT(reach, HasSubstr("Machine 14 is connected."));
  EXPECT_THAT(reach, HasSubstr("-L 20140:127.0.0.1:20140"));
  t->stop();
  EXPECT_TRUE(eventually([] {
    auto ports = relayPorts(*SiteFor(14));
    return std::none_of(ports.begin(), ports.end(),
                        [](const RelayPort& p) { return portListening(p.port); });
  }));
  EXPECT_EQ(support({"list"}, &listed), 0);
  EXPECT_THAT(listed, testing::ContainsRegex("\n14 .* no "));
  EXPECT_EQ(support({"reach", "14"}, &reach), kExitFailed);
  EXPECT_THAT(reach, HasSubstr("Machine 14 is not connected"));

  // The same key asking for a port of machine 15: the relay refuses it.
  std::mutex mu;
  std::vector<std::string> lines;
  auto previous = setDiagSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto t8 = run(config(code), {{"router ssh", 20150, echo.addr(), false}}, {});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !lines.empty();
  }));
  t8->stop();
  setDiagSink(previous);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("router ssh: relay refused port 20150"));
  EXPECT_FALSE(portListening(20150));
  // The relay's log holds fingerprints, never the code.
  std::string plain = code;
  std::erase(plain, '-');
  EXPECT_THAT(relay_->log(), testing::Not(HasSubstr(plain)));
  EXPECT_THAT(relay_->log(), testing::Not(HasSubstr(code)));
}

TEST_F(SupportRelayTest, ExpiredAndRevokedCodesAreRefused) {
  // An expired line as issue writes it, a minute past its time.
  const std::string expired = "ABCD-EFGH-JKLM-NPQR-STUV";
  auto key = rescuecode::deriveKey(expired);
  ASSERT_TRUE(key);
  const time_t now = std::time(nullptr);
  ASSERT_TRUE(updateKeysFile(keys_, [&](KeysText& text) -> Status {
    text.add(keyLine({7, now - 3600, now - 60, rescuecode::publicKeyLine(*key), ""}, "127.0.0.1"));
    return {};
  }));
  auto dial = dialRelay(config(expired));
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().message(), kRefused);

  const std::string code = issue(7);
  EXPECT_TRUE(dialRelay(config(code)).has_value()) << relay_->log();
  EXPECT_EQ(support({"revoke", "7"}), 0);
  dial = dialRelay(config(code));
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().message(), kRefused);
}

// `text` matched literally inside a regular expression (fingerprints hold
// '+' and '/').
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The operators' events of a history, and its sessions' events apart: the
// laptop's come from the session hook, at moments of their own.
std::string eventsOf(const std::string& history, bool laptop) {
  std::string out;
  std::istringstream lines(history);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex(R"(\S+Z (\w+) machine=\d+ operator=(\S+).*)")) &&
        (m[2] == "laptop") == laptop)
      out += m[1].str() + "\n";
  }
  return out;
}

// end cuts a connected laptop (with its code in force it comes back);
// revoke --now cuts it and keeps it out. Each test of a connected laptop has
// a machine of its own (9-15; the page test's relay uses 7's ports): the
// relay ports are fixed, and the tests run side by side.
TEST_F(SupportRelayTest, EndCutsTheSessionAndRevokeNowKeepsItOut) {
  const std::string code = issue(9);
  testnet::Server echo(testnet::echo);
  std::atomic<int> ups = 0;
  auto t = run(config(code, 9), forwardsOf(9, echo.addr()), [&] { ++ups; });
  ASSERT_TRUE(eventually([&] { return ups == 1; })) << relay_->log();
  ASSERT_TRUE(eventually([&] { return eventsOf(history(9), true) == "connect\n"; }));

  std::string out;
  EXPECT_EQ(support({"end", "9"}, &out), 0) << "not ended within its limit";
  EXPECT_EQ(out, "Ended the session of machine 9.\n");
  EXPECT_TRUE(eventually([&] { return ups == 2; })) << "the laptop did not come back";
  ASSERT_TRUE(eventually([&] {
    return eventsOf(history(9), true) == "connect\ndisconnect\nconnect\n";
  })) << history(9);

  EXPECT_EQ(support({"revoke", "9", "--now"}, &out), 0);
  EXPECT_EQ(out, "Revoked 1 code of 9.\nEnded the session of machine 9.\n");
  auto dial = dialRelay(config(code));
  EXPECT_FALSE(dial) << "a revoked code logged in again";
  t->stop();
  EXPECT_TRUE(eventually([] { return !portListening(SiteFor(9)->PortSSH); }));
  EXPECT_EQ(support({"end", "9"}), kExitFailed) << "ended a machine that is not connected";
  EXPECT_EQ(eventsOf(history(9), false), "issue\nend\nrevoke\nend\n");
  EXPECT_TRUE(eventually([&] {
    return eventsOf(history(9), true) == "connect\ndisconnect\nconnect\ndisconnect\n";
  })) << history(9);
  // Each end names who ended which code's session, and where it came from.
  std::istringstream lines(history(9));
  for (std::string line; std::getline(lines, line);)
    if (line.find(" end ") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr(" operator=" + operatorName() + " "));
      EXPECT_THAT(line, HasMatch(" from=127\\.0\\.0\\.1:\\d+ key=SHA256:"));
    }
}

// A laptop's session is shown with its address, since when, and the code
// it uses; revoked, the code is gone from the keys file but the session and
// its history still name it.
TEST_F(SupportRelayTest, SessionsShowTheirCodeAndOutliveIt) {
  std::string out;
  ASSERT_EQ(support({"issue", "11", "--note", "ticket 5"}, &out), 0);
  const std::string code = out.substr(0, out.find('\n'));
  ASSERT_EQ(support({"issue", "11", "--note", "spare"}), 0);
  const std::string key = fingerprint(KeysText(readText(keys_)).issued().front().key);
  testnet::Server echo(testnet::echo);
  std::promise<void> up;
  auto t = run(config(code, 11), forwardsOf(11, echo.addr()), [&] { up.set_value(); });
  ASSERT_EQ(up.get_future().wait_for(20s), std::future_status::ready) << relay_->log();

  const std::regex since(
      R"(\n {9}connected since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC from 127\.0\.0\.1:\d+\n)");
  ASSERT_TRUE(eventually([&] {
    support({"list"}, &out);
    return std::regex_search(out, since);
  })) << out;
  // The code in use is the one connected, not its spare.
  EXPECT_THAT(out, HasMatch("\n11 .* yes +" + literal(key) + " +ticket 5\n"));
  EXPECT_THAT(out, HasMatch("\n11 .* no +SHA256:\\S+ +spare\n"));
  EXPECT_EQ(support({"reach", "11"}, &out), 0);
  EXPECT_THAT(out, HasSubstr(", code " + key + " (ticket 5)\n"));

  ASSERT_EQ(support({"revoke", key}), 0);
  EXPECT_EQ(support({"list"}, &out), 0);
  EXPECT_THAT(out, HasMatch("\n11 .* gone +yes +" + literal(key) + " +ticket 5\n")) << out;
  t->stop();
  EXPECT_TRUE(eventually([&] { return eventsOf(history(11), true) == "connect\ndisconnect\n"; }));
  for (const std::string& line : {std::string("connect"), std::string("disconnect")})
    EXPECT_THAT(history(11), HasMatch("Z " + line +
                                      " machine=11 operator=laptop from=127\\.0\\.0\\.1:\\d+ key=" +
                                      literal(key) + " expires=\\S+ note=ticket 5\n"));
  EXPECT_EQ(support({"list"}, &out), 0);
  EXPECT_THAT(out, testing::Not(HasSubstr(key))) << "a session that ended is still listed";
}

// The person typed 13 with a code for 12: the relay refuses every port, and
// both machines' rows say so.
TEST_F(SupportRelayTest, WrongMachineNumberShowsOnBothRows) {
  const std::string code = issue(12);
  testnet::Server echo(testnet::echo);
  auto t = run(config(code, 13), forwardsOf(13, echo.addr()), {});
  const std::string refused =
      R"(refused \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: a code for machine 12 asked for )"
      R"(machine 13's ports \(from 127\.0\.0\.1:\d+\))";
  std::string out;
  ASSERT_TRUE(eventually([&] {
    support({"list"}, &out);
    return std::regex_search(
        out, std::regex("\n12 [^\n]*\n {9}" + refused + "\n13 [^\n]*\n {9}" + refused + "\n"));
  })) << out
      << history(13);
  EXPECT_EQ(support({"reach", "13"}, &out), kExitFailed);
  EXPECT_TRUE(std::regex_search(out, std::regex(refused + ": check the machine number"))) << out;
  EXPECT_THAT(history(13), HasMatch("Z connect machine=12 operator=laptop asked=13 "));
  EXPECT_THAT(history(12), HasSubstr(" asked=13 "));
  t->stop();
}

TEST_F(SupportRelayTest, LogFollowShowsLinesWrittenLater) {
  std::mutex mu;
  std::string logText = "first line\n";
  HttpServer report(
      [&](const Request&) {
        Response r{http::status::ok, 11};
        std::lock_guard lock(mu);
        r.body() = logText;
        r.prepare_payload();
        return r;
      },
      5s);
  auto addr = report.listen("127.0.0.1");
  ASSERT_TRUE(addr);
  auto serving = std::async(std::launch::async, [&] { return report.serve(); });
  // A failed assertion leaves here early: the server must end before the
  // future that waits for it.
  Defer closeReport([&] { report.close(); });
  std::promise<void> up;
  auto t = run(config(issue(10)), forwardsOf(10, *addr), [&] { up.set_value(); });
  ASSERT_EQ(up.get_future().wait_for(20s), std::future_status::ready);

  std::string once;
  EXPECT_EQ(support({"log", "10"}, &once), 0);
  EXPECT_EQ(once, "first line\n");

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  bool reaped = false;
  Defer killChild([&] {
    if (reaped) return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  });
  if (child == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    std::ostringstream err;
    SupportOptions withStdout = kOptions;
    withStdout.outputFd = 1;
    std::_Exit(runSupport({"log", "10", "--follow"}, withStdout, std::cout, err));
  }
  ::close(pipeFds[1]);
  std::string seen;
  auto readUntil = [&](const std::string& text) {
    char buf[4096];
    while (seen.find(text) == std::string::npos) {
      pollfd p{pipeFds[0], POLLIN, 0};
      if (::poll(&p, 1, 20'000) != 1) return false;
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, size_t(n));
    }
    return true;
  };
  EXPECT_TRUE(readUntil("first line\n"));
  {
    std::lock_guard lock(mu);
    logText += "written later\n";
  }
  EXPECT_TRUE(readUntil("written later\n"));
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )";
  EXPECT_TRUE(
      std::regex_match(seen, std::regex(stamp + "first line\n" + stamp + "written later\n")))
      << seen;

  // Its reader gone (an ssh session without a terminal that ended), it ends
  // too, with nothing new to write.
  ::close(pipeFds[0]);
  int status = 0;
  reaped = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s);
  EXPECT_TRUE(reaped) << "log --follow went on after its reader had gone";
}

}  // namespace
