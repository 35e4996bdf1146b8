// tolvaris-support against a real OpenSSH sshd run with its own
// relay-config block, and the laptop's tunnel code as the other side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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
#include "support/cli.h"
#include "support/keys_file.h"
#include "support/relay_kit.h"
#include "support/relay_state.h"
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
    // The relay as the guide sets it up: the global settings of the test
    // sshd are overridden by the block for the relay user.
    relay_ = std::make_unique<TestSshd>("127.0.0.1:*", "", sshdBlock("rescue", "127.0.0.1"));
  }
  void TearDown() override {
    if (saved_) durations() = *saved_;
    std::filesystem::remove(audit_);
  }

  int support(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"--keys", relay_->keysFile(), "--audit", audit_});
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

  RelayConfig config(const std::string& code) {
    Settings settings;
    settings.relayHostKey = relay_->hostKeyLine();
    settings.relayUser = "rescue";
    settings.relayBind = "127.0.0.1";
    auto cfg = relayConfig(*rescuecode::accessFor(relay_->addr(), code), settings);
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
  }

  // The laptop's forwards of `machine`, all leading to `target`.
  static std::vector<Forward> forwardsOf(int machine, const std::string& target) {
    std::vector<Forward> out;
    for (const RelayPort& p : relayPorts(*SiteFor(machine)))
      out.push_back({p.name, p.port, target, p.name == "report"});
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

  std::optional<Durations> saved_;
  std::unique_ptr<TestSshd> relay_;
  std::string audit_ = (std::filesystem::temp_directory_path() /
                        ("support_relay_audit_" + std::to_string(::getpid()) + ".log"))
                           .string();
};

TEST_F(SupportRelayTest, CodeOpensItsMachinesPortsOnly) {
  const std::string code = issue(7);
  testnet::Server echo(testnet::echo);
  std::promise<void> up;
  auto t = run(config(code), forwardsOf(7, echo.addr()), [&] { up.set_value(); });
  ASSERT_EQ(up.get_future().wait_for(20s), std::future_status::ready) << relay_->log();
  for (const RelayPort& p : relayPorts(*SiteFor(7))) {
    EXPECT_TRUE(portListening(p.port)) << p.name;
    EXPECT_EQ(testnet::exchange(int(p.port), "through " + p.name), "through " + p.name);
  }
  std::string listed, reach;
  EXPECT_EQ(support({"list"}, &listed), 0);
  EXPECT_THAT(listed, testing::ContainsRegex("\n7 .* yes "));
  EXPECT_EQ(support({"reach", "7"}, &reach), 0);
  EXPECT_THAT(reach, HasSubstr("Machine 7 is connected."));
  EXPECT_THAT(reach, HasSubstr("-L 20070:127.0.0.1:20070"));
  t->stop();
  EXPECT_TRUE(eventually([] {
    auto ports = relayPorts(*SiteFor(7));
    return std::none_of(ports.begin(), ports.end(),
                        [](const RelayPort& p) { return portListening(p.port); });
  }));
  EXPECT_EQ(support({"list"}, &listed), 0);
  EXPECT_THAT(listed, testing::ContainsRegex("\n7 .* no "));
  EXPECT_EQ(support({"reach", "7"}, &reach), kExitFailed);
  EXPECT_THAT(reach, HasSubstr("Machine 7 is not connected"));

  // The same key asking for a port of machine 8: the relay refuses it.
  std::mutex mu;
  std::vector<std::string> lines;
  auto previous = setDiagSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  auto t8 = run(config(code), {{"router ssh", 20080, echo.addr(), false}}, {});
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !lines.empty();
  }));
  t8->stop();
  setDiagSink(previous);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("router ssh: relay refused port 20080"));
  EXPECT_FALSE(portListening(20080));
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
  ASSERT_TRUE(updateKeysFile(relay_->keysFile(), [&](KeysText& text) -> Status {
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

// end cuts a connected laptop (with its code in force it comes back);
// revoke --now cuts it and keeps it out. Each test of a connected laptop has
// a machine of its own: the relay ports are fixed, and the tests run side
// by side.
TEST_F(SupportRelayTest, EndCutsTheSessionAndRevokeNowKeepsItOut) {
  const std::string code = issue(9);
  testnet::Server echo(testnet::echo);
  std::atomic<int> ups = 0;
  auto t = run(config(code), forwardsOf(9, echo.addr()), [&] { ++ups; });
  ASSERT_TRUE(eventually([&] { return ups == 1; })) << relay_->log();

  std::string out;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(support({"end", "9"}, &out), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(out, "Ended the session of machine 9.\n");
  EXPECT_TRUE(eventually([&] { return ups == 2; })) << "the laptop did not come back";

  EXPECT_EQ(support({"revoke", "9", "--now"}, &out), 0);
  EXPECT_EQ(out, "Revoked 1 code of 9.\nEnded the session of machine 9.\n");
  auto dial = dialRelay(config(code));
  EXPECT_FALSE(dial) << "a revoked code logged in again";
  t->stop();
  EXPECT_TRUE(eventually([] { return !portListening(SiteFor(9)->PortSSH); }));
  EXPECT_EQ(support({"end", "9"}), kExitFailed) << "ended a machine that is not connected";
  std::string history;
  EXPECT_EQ(support({"history", "9"}, &history), 0);
  EXPECT_EQ(std::regex_replace(history, std::regex(R"(\S+Z (\w+) .*)"), "$1"),
            "issue\nend\nrevoke\nend\n");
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
