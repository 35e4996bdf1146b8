// The tunnel against a real OpenSSH sshd on loopback as the relay.
#include "tunnel/tunnel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <list>
#include <regex>

#ifndef _WIN32
#include <signal.h>
#endif

#include "base/defer.h"
#include "base/durations.h"
#include "log/diag_log.h"
#include "platform/sockets.h"
#include "test_matchers.h"
#include "test_net.h"
#include "test_sshd.h"
#include "tunnel/rescuecode/code.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

constexpr const char* kCode = "2345-6789-ABCD-EFGH-JKLM";
constexpr const char* kOtherCode = "MLKJ-HGFE-DCBA-9876-5432";

std::string keyLineOf(const char* code) {
  return rescuecode::publicKeyLine(*rescuecode::deriveKey(code));
}

// Collects the diagnostic lines; waits for them with a deadline.
class DiagLines {
 public:
  DiagLines() {
    previous_ = setDiagSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~DiagLines() { setDiagSink(previous_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
  }
  bool waitForText(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != l.npos; });
    });
  }

 private:
  DiagSink previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Counts onUp calls; waits for a count with a deadline.
class UpCounter {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool waitFor(int n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

std::string literally(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a condition
  }
  return true;
}

bool accepts(int port) { return connectTcp("127.0.0.1:" + std::to_string(port), 2s).has_value(); }

class TunnelTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!TestSshd::available()) GTEST_SKIP() << "needs root to run sshd as the relay";
    saved_ = durations();
    durations().keepalive = 150ms;
    durations().backoffFirst = 20ms;
    durations().backoffMax = 320ms;
    durations().relayConnect = 2s;
    durations().relayProbe = 1s;
    durations().targetConnect = 1s;
    durations().stalledGrace = 300ms;
  }
  void TearDown() override {
    if (saved_) durations() = *saved_;
  }

  RelayConfig config(const std::vector<TestSshd*>& relays, const char* code = kCode) {
    Settings settings;
    settings.relayHostKey = relays.front()->hostKeyLine();
    settings.relayUser = "rescue";
    settings.relayBind = "127.0.0.1";
    std::string addrs;
    for (auto* r : relays) addrs += (addrs.empty() ? "" : ",") + r->addr();
    auto cfg = relayConfig(*rescuecode::accessFor(addrs, code), settings);
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
  }

  // RunTunnel on a thread of its own until stop().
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
                               std::function<void()> onUp, OnRetry onRetry = nullptr,
                               OnSilence onSilence = nullptr) {
    auto r = std::make_unique<Running>();
    r->result =
        std::async(std::launch::async, [ctx = r->ctx, cfg, forwards, onUp, onRetry, onSilence] {
          return RunTunnel(ctx, cfg, forwards, onUp, onRetry, onSilence);
        });
    return r;
  }

  // A relay that knows kCode's key, and one forward from relay port `port`
  // to an echo server. `ciphers` and `extraConfig` go to the relay's sshd.
  struct OneForward {
    TestSshd relay;
    testnet::Server echo{testnet::echo};
    int port = freeLoopbackPort();
    explicit OneForward(const std::string& ciphers = "", const std::string& extraConfig = "")
        : relay("127.0.0.1:*", ciphers, extraConfig) {
      relay.authorize(keyLineOf(kCode));
    }
    std::vector<Forward> forwards() const { return {{"a", port, echo.addr(), false}}; }
  };

  std::optional<Durations> saved_;
};

// ---- dialing ----

TEST_F(TunnelTest, DialFailuresBecomeOneSentence) {
  TestSshd relay, stranger;
  relay.authorize(keyLineOf(kCode));
  int closed1 = freeLoopbackPort(), closed2 = freeLoopbackPort();
  const std::string network =
      "cannot reach the support server (127.0.0.1:" + std::to_string(closed1) +
      ", 127.0.0.1:" + std::to_string(closed2) +
      "). This network may block it: try another Internet connection, such as a phone hotspot, "
      "then tell support";
  const std::string refused =
      "the access code was refused. It may have expired: ask support for a new one";

  RelayConfig wrongCode = config({&relay}, kOtherCode);
  RelayConfig closedPorts = config({&relay});
  closedPorts.Addrs = {"127.0.0.1:" + std::to_string(closed1),
                       "127.0.0.1:" + std::to_string(closed2)};
  RelayConfig otherHostKey = config({&relay});
  otherHostKey.Addrs = {stranger.addr()};
  RelayConfig refusedThenClosed = config({&relay}, kOtherCode);
  refusedThenClosed.Addrs = {"127.0.0.1:" + std::to_string(closed1), relay.addr()};

  // The kind of each failure is found without reading its text.
  struct Case {
    const char* name;
    RelayConfig cfg;
    std::string pattern;
    const Error* kind;
  } cases[] = {
      {"wrong code", wrongCode, literally(refused), &errAccessRefused},
      {"closed ports", closedPorts, literally(network), &errRelayUnreachable},
      {"other host key", otherHostKey,
       literally(stranger.addr()) +
           ": host key mismatch: the relay presented ssh-ed25519 SHA256:.*",
       nullptr},
      {"refused behind a closed port", refusedThenClosed, literally(refused), &errAccessRefused},
  };
  for (const auto& c : cases) {
    auto conn = dialRelay(c.cfg);
    ASSERT_FALSE(conn.has_value()) << c.name;
    std::string message = conn.error().message();
    EXPECT_TRUE(std::regex_match(message, std::regex(c.pattern))) << c.name << ": " << message;
    for (const Error* kind : {&errAccessRefused, &errRelayUnreachable, &errPortRefused})
      EXPECT_EQ(conn.error().is(*kind), kind == c.kind) << c.name;
  }
}

TEST_F(TunnelTest, DialUsesTheFirstWorkingAddress) {
  TestSshd first, second;
  first.authorize(keyLineOf(kCode));
  second.authorize(keyLineOf(kCode));
  RelayConfig cfg = config({&first});
  cfg.Addrs = {"127.0.0.1:" + std::to_string(freeLoopbackPort()), first.addr(), second.addr()};
  auto conn = dialRelay(cfg);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_TRUE(
      eventually([&] { return first.log().find("Accepted publickey") != std::string::npos; }));
  EXPECT_THAT(second.log(), testing::Not(HasSubstr("Accepted publickey")));
}

TEST_F(TunnelTest, HostKeySettingMustParse) {
  Settings settings{.relayHostKey = "ssh-ed25519 not-base64", .relayUser = "rescue"};
  auto cfg = relayConfig(*rescuecode::accessFor("127.0.0.1:22", kCode), settings);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_THAT(cfg.error().message(), testing::StartsWith("relay host key: "));
}

// ---- forwarding ----

TEST_F(TunnelTest, BytesRoundTripThroughEveryForward) {
  TestSshd relay;
  relay.authorize(keyLineOf(kCode));
  testnet::Server echoA(testnet::echo), echoB(testnet::echo);
  // Answers only once the request has ended: needs the half-close carried.
  testnet::Server replyAfterEof([](testnet::tcp::socket& s) {
    std::string got;
    char buf[65536];
    boost::system::error_code ec;
    for (size_t n; (n = s.read_some(boost::asio::buffer(buf), ec)), !ec;) got.append(buf, n);
    boost::asio::write(s, boost::asio::buffer("got " + std::to_string(got.size())), ec);
  });
  int p1 = freeLoopbackPort(), p2 = freeLoopbackPort(), p3 = freeLoopbackPort();
  std::vector<Forward> forwards{{"a", p1, echoA.addr(), false},
                                {"b", p2, echoB.addr(), false},
                                {"c", p3, replyAfterEof.addr(), false}};
  UpCounter up;
  auto t = run(config({&relay}), forwards, up.callback());
  ASSERT_TRUE(up.waitFor(1));

  const std::string small = "hello", large = testnet::pattern(8 << 20);
  for (int port : {p1, p2}) {
    EXPECT_EQ(testnet::exchange(port, small), small) << port;
    EXPECT_TRUE(testnet::exchange(port, large) == large) << port;
  }
  EXPECT_EQ(testnet::exchange(p3, large), "got " + std::to_string(large.size()));
  if (HasFailure()) std::cerr << relay.log();
  // Several at once.
  std::vector<std::future<bool>> many;
  for (int i = 0; i < 20; ++i)
    many.push_back(std::async(std::launch::async, [&, i] {
      std::string data = testnet::pattern(100000 + i);
      return testnet::exchange(i % 2 ? p1 : p2, data) == data;
    }));
  for (auto& f : many) EXPECT_TRUE(f.get());
  t->stop();
  EXPECT_TRUE(t->result.get().has_value());
  EXPECT_EQ(up.count(), 1);
  EXPECT_FALSE(accepts(p1)) << "forward left open on the relay after Stop";
}

// Every cipher and MAC construction the relay may settle on carries data
// both ways intact: the packets we send are encrypted in place.
TEST_F(TunnelTest, BytesRoundTripWithEachCipherTheRelayMayPick) {
  struct Case {
    const char* ciphers;
    const char* macs;
  } cases[] = {
      {"chacha20-poly1305@openssh.com", ""}, {"aes128-gcm@openssh.com", ""},
      {"aes256-gcm@openssh.com", ""},        {"aes128-ctr", "MACs hmac-sha2-256-etm@openssh.com"},
      {"aes256-ctr", "MACs hmac-sha2-512"},
  };
  const std::string data = testnet::pattern(3 << 20);
  for (const auto& c : cases) {
    OneForward site(c.ciphers, c.macs);
    UpCounter up;
    auto t = run(config({&site.relay}), site.forwards(), up.callback());
    ASSERT_TRUE(up.waitFor(1)) << c.ciphers;
    EXPECT_TRUE(testnet::exchange(site.port, data) == data) << c.ciphers << " " << c.macs;
    t->stop();
    EXPECT_TRUE(t->result.get().has_value()) << c.ciphers;
  }
}

TEST_F(TunnelTest, TargetDownClosesOnlyThatConnection) {
  TestSshd relay;
  relay.authorize(keyLineOf(kCode));
  testnet::Server echo(testnet::echo);
  int down = freeLoopbackPort(), p1 = freeLoopbackPort(), p2 = freeLoopbackPort();
  DiagLines diag;
  UpCounter up;
  auto t = run(
      config({&relay}),
      {{"down", p1, "127.0.0.1:" + std::to_string(down), false}, {"up", p2, echo.addr(), false}},
      up.callback());
  ASSERT_TRUE(up.waitFor(1));
  std::string held = testnet::pattern(1000);
  auto longLived = std::async(std::launch::async, [&] { return testnet::exchange(p2, held); });
  EXPECT_EQ(testnet::exchange(p1, "anyone?"), "");
  ASSERT_TRUE(diag.waitFor(1));
  EXPECT_THAT(diag.lines(), testing::ElementsAre(FullyMatches(
                                R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Cannot reach 127\.0\.0\.1:)" +
                                std::to_string(down) + R"(: connect: .*\n)")));
  EXPECT_EQ(longLived.get(), held);
  EXPECT_EQ(testnet::exchange(p2, "still"), "still");
  EXPECT_EQ(testnet::exchange(p1, "again"), "");
  ASSERT_TRUE(diag.waitFor(2));
  EXPECT_EQ(up.count(), 1);
}

// A target that reads 16 KB every 2 ms, far slower than the relay sends:
// the sender must be held back by the tunnel's window, not buffered
// without end. How far the sender gets ahead is bounded by the socket
// buffers on the way and the window: about 12 MB here, where a window
// reopened whatever libssh held let it grow by some 3 MB a second.
TEST_F(TunnelTest, SlowTargetHoldsTheSenderBack) {
  TestSshd relay;
  relay.authorize(keyLineOf(kCode));
  std::atomic<uint64_t> received{0};
  testnet::Server slow([&](testnet::tcp::socket& s) {
    char buf[16384];
    boost::system::error_code ec;
    for (size_t n; (n = s.read_some(boost::asio::buffer(buf), ec)), !ec;) {
      received += n;
      std::this_thread::sleep_for(2ms);
    }
  });
  int port = freeLoopbackPort();
  UpCounter up;
  auto t = run(config({&relay}), {{"slow", port, slow.addr(), false}}, up.callback());
  ASSERT_TRUE(up.waitFor(1));

  boost::asio::io_context ioc;
  testnet::tcp::socket sender(ioc);
  sender.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
  sender.non_blocking(true);
  const std::string block(65536, 'x');
  uint64_t sent = 0, ahead = 0;
  constexpr uint64_t kLimit = 24 << 20;
  for (auto end = std::chrono::steady_clock::now() + 6s;
       std::chrono::steady_clock::now() < end && ahead < kLimit;) {
    boost::system::error_code ec;
    size_t n = sender.write_some(boost::asio::buffer(block), ec);
    if (ec == boost::asio::error::would_block)
      std::this_thread::sleep_for(1ms);
    else
      ASSERT_FALSE(ec) << ec.message();
    sent += n;
    ahead = std::max(ahead, sent - received);
  }
  EXPECT_GT(received, 1u << 20) << "the target got data all along";
  EXPECT_LT(ahead, kLimit) << "sent " << sent << ", the target got " << received;
}

// ---- refused forwards ----

// Connections past the session's cap are refused (the relay closes them);
// one ending makes room for the next.
TEST_F(TunnelTest, ConnectionsPastTheCapAreRefusedUntilOneEnds) {
  OneForward f;
  DiagLines diag;
  UpCounter up;
  auto t = run(config({&f.relay}), f.forwards(), up.callback());
  ASSERT_TRUE(up.waitFor(1));
  boost::asio::io_context ioc;
  auto echoes = [&](testnet::tcp::socket& s) {
    boost::system::error_code ec;
    char c = 0;
    boost::asio::write(s, boost::asio::buffer("x", 1), ec);
    boost::asio::read(s, boost::asio::buffer(&c, 1), ec);
    return !ec && c == 'x';
  };
  std::list<testnet::tcp::socket> open;
  for (size_t i = 0; i < kMaxForwardedConns; ++i) {
    auto& s = open.emplace_back(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), uint16_t(f.port)});
    ASSERT_TRUE(echoes(s)) << "connection " << i << " not served";
  }
  testnet::tcp::socket extra(ioc);
  extra.connect({boost::asio::ip::make_address("127.0.0.1"), uint16_t(f.port)});
  EXPECT_FALSE(echoes(extra)) << "a connection past the cap was served";
  EXPECT_TRUE(diag.waitForText("refusing further ones", 5s));

  open.pop_front();
  EXPECT_TRUE(eventually([&] {
    testnet::tcp::socket next(ioc);
    next.connect({boost::asio::ip::make_address("127.0.0.1"), uint16_t(f.port)});
    return echoes(next);
  })) << "no room came back after a connection ended";
  for (auto& s : open) EXPECT_TRUE(echoes(s)) << "an open connection broke";
}

TEST_F(TunnelTest, RefusedMandatoryForwardClosesTheOthersAndRetries) {
  int p1 = freeLoopbackPort(), p2 = freeLoopbackPort(), p3 = freeLoopbackPort();
  TestSshd relay("127.0.0.1:" + std::to_string(p1) + " 127.0.0.1:" + std::to_string(p2));
  relay.authorize(keyLineOf(kCode));
  testnet::Server echo(testnet::echo);
  DiagLines diag;
  UpCounter up;
  std::atomic<int> refusals = 0, others = 0;
  auto t = run(config({&relay}),
               {{"router ssh", p1, echo.addr(), false},
                {"router web", p2, echo.addr(), false},
                {"machine ssh", p3, echo.addr(), false}},
               up.callback(), [&](const Error& why, std::chrono::milliseconds) {
                 ++(why.is(errPortRefused) ? refusals : others);
               });
  ASSERT_TRUE(diag.waitFor(2));
  for (const auto& line : diag.lines())
    EXPECT_THAT(line, HasSubstr("Connection to support lost (machine ssh: relay refused port " +
                                std::to_string(p3) + ": "));
  EXPECT_THAT(diag.lines()[0], HasSubstr("Retrying in 20ms...\n"));
  EXPECT_THAT(diag.lines()[1], HasSubstr("Retrying in 40ms...\n"));
  EXPECT_EQ(up.count(), 0);
  t->stop();
  EXPECT_GE(refusals, 2) << "the relay's refusal is told as such";
  EXPECT_EQ(others, 0);
  // Every session cancelled the forwards it had opened.
  EXPECT_FALSE(accepts(p1));
  EXPECT_FALSE(accepts(p2));
}

TEST_F(TunnelTest, RefusedOptionalForwardIsSkipped) {
  int p1 = freeLoopbackPort(), p2 = freeLoopbackPort();
  TestSshd relay("127.0.0.1:" + std::to_string(p1));
  relay.authorize(keyLineOf(kCode));
  testnet::Server echo(testnet::echo);
  DiagLines diag;
  UpCounter up;
  auto t = run(config({&relay}),
               {{"router ssh", p1, echo.addr(), false}, {"report", p2, echo.addr(), true}},
               up.callback());
  ASSERT_TRUE(up.waitFor(1));
  EXPECT_EQ(testnet::exchange(p1, "through"), "through");
  t->stop();
  EXPECT_TRUE(diag.lines().empty());
}

// ---- keepalives and reconnection ----

TEST_F(TunnelTest, KeepalivesGoOutAndFailureRepliesKeepTheSessionUp) {
  OneForward site;
  DiagLines diag;
  UpCounter up;
  auto start = std::chrono::steady_clock::now();
  auto t = run(config({&site.relay}), site.forwards(), up.callback());
  ASSERT_TRUE(up.waitFor(1));
  auto keepalives = [&] {
    std::string log = site.relay.log();
    size_t n = 0;
    for (size_t at = 0;
         (at = log.find("rtype keepalive@openssh.com want_reply 1", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  // sshd answers every keepalive with a failure.
  ASSERT_TRUE(eventually([&] { return keepalives() >= 5; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * durations().keepalive);
  EXPECT_EQ(testnet::exchange(site.port, "alive"), "alive");
  EXPECT_TRUE(diag.lines().empty());
  EXPECT_EQ(up.count(), 1);
}

size_t openFds() {
#ifdef _WIN32
  return 0;
#else
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
#endif
}

TEST_F(TunnelTest, DroppedSessionsReconnectWithGrowingWaits) {
  OneForward site;
  DiagLines diag;
  UpCounter up;
  auto t = run(config({&site.relay}), site.forwards(), up.callback());
  const char* waits[] = {"20ms", "40ms", "80ms", "160ms", "320ms", "320ms", "320ms", "320ms"};
  size_t fdsWhenUp = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(up.waitFor(i + 1)) << i;
    EXPECT_EQ(testnet::exchange(site.port, "round " + std::to_string(i)),
              "round " + std::to_string(i));
    if (i == 1) fdsWhenUp = openFds();
    // Six reconnections lie between the counts: a leak of even one
    // descriptor per session shows, while the echo server's side of the
    // last exchange may still be closing (one or two).
    if (i == 7) {
      EXPECT_LE(openFds(), fdsWhenUp + 2) << "file descriptors leak";
    }
    site.relay.killSessions();
    ASSERT_TRUE(diag.waitFor(i + 1)) << i;
    EXPECT_THAT(
        diag.lines()[i],
        FullyMatches(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Connection to support lost \(.+\)\. )"
                     R"(Retrying in )" +
                     std::string(waits[i]) + R"(\.\.\.\n)"));
  }
  ASSERT_TRUE(up.waitFor(9));
  t->stop();
  EXPECT_TRUE(t->result.get().has_value());
  EXPECT_EQ(diag.lines().size(), 8u) << "a line after Stop";
}

// ---- a relay that stops answering ----

#ifndef _WIN32
// Whether this process has a TCP connection to port in ESTABLISHED state.
bool establishedTo(int port) {
  char want[16];
  std::snprintf(want, sizeof want, ":%04X 01", port);
  std::ifstream in("/proc/net/tcp");
  for (std::string line; std::getline(in, line);) {
    // "sl local rem st": the remote address ends with the port, then the state.
    auto rem = line.find(':', line.find(':', line.find(':') + 1) + 1);
    if (rem != std::string::npos && line.compare(rem, 8, want) == 0) return true;
  }
  return false;
}

TEST_F(TunnelTest, StopIsNotHeldByAFrozenRelay) {
  OneForward site;
  UpCounter up;

  // Frozen in the middle of the handshake.
  site.relay.freeze();
  auto handshake = run(config({&site.relay}), site.forwards(), up.callback());
  ASSERT_TRUE(eventually([&] { return establishedTo(site.relay.port()); }));
  handshake->ctx.cancel();
  EXPECT_EQ(handshake->result.wait_for(10s), std::future_status::ready);
  site.relay.thaw();

  // Frozen while the session is up: keepalives and the cancelling of the
  // forwards get no answer.
  auto session = run(config({&site.relay}), site.forwards(), up.callback());
  ASSERT_TRUE(up.waitFor(1));
  site.relay.freeze();
  session->ctx.cancel();
  EXPECT_EQ(session->result.wait_for(10s), std::future_status::ready);
  site.relay.thaw();
}

// A relay frozen while the session is up (as a dropped path looks from
// here): three unanswered keepalive periods end the session with a line,
// and once the relay is back the tunnel is up again.
TEST_F(TunnelTest, UnansweredKeepalivesEndTheSessionAndItComesBack) {
  OneForward site;
  DiagLines diag;
  UpCounter up;
  auto t = run(config({&site.relay}), site.forwards(), up.callback());
  ASSERT_TRUE(up.waitFor(1));
  site.relay.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(diag.waitFor(1, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - frozen,
            3 * durations().keepalive + durations().stalledGrace + 2s);
  EXPECT_THAT(diag.lines()[0], HasSubstr("the relay did not answer keepalives"));
  site.relay.thaw();
  ASSERT_TRUE(up.waitFor(2));
  EXPECT_EQ(testnet::exchange(site.port, "back"), "back");
  t->stop();
  EXPECT_TRUE(t->result.get().has_value());
}

// Records what onSilence is told; waits for a count with a deadline.
class SilenceLog {
 public:
  OnSilence callback() {
    return [this](bool silent) {
      std::lock_guard lock(mu_);
      told_.push_back(silent);
      cv_.notify_all();
    };
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return told_.size() >= n; });
  }
  std::vector<bool> told() {
    std::lock_guard lock(mu_);
    return told_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> told_;
};

// An unanswered keepalive is told long before the loss, and so is the
// relay's answer once it comes, in the same session; a relay that stays
// silent is told once and then lost.
TEST_F(TunnelTest, UnansweredKeepaliveIsToldBeforeTheLoss) {
  durations().keepalive = 1s;  // the loss is three of these away
  durations().keepaliveAnswer = 100ms;
  OneForward site;
  DiagLines diag;
  UpCounter up;
  SilenceLog silence;
  auto t = run(config({&site.relay}), site.forwards(), up.callback(), nullptr, silence.callback());
  ASSERT_TRUE(up.waitFor(1));
  site.relay.freeze();
  Defer thaw([&] { site.relay.thaw(); });
  ASSERT_TRUE(silence.waitFor(1));
  site.relay.thaw();
  ASSERT_TRUE(silence.waitFor(2));
  EXPECT_EQ(silence.told(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(diag.lines().empty()) << "a relay that answers late is not lost";
  EXPECT_EQ(up.count(), 1);

  site.relay.freeze();
  ASSERT_TRUE(diag.waitFor(1));
  EXPECT_EQ(silence.told(), (std::vector<bool>{true, false, true}));
  EXPECT_THAT(diag.lines()[0], HasSubstr("the relay did not answer keepalives"));
}

// A relay that takes the TCP connection but never speaks SSH is a failed
// dial once the handshake limit is over: one diagnostic line, then the
// usual wait and retry.
TEST_F(TunnelTest, SilentRelayIsAFailedDial) {
  durations().relayHandshake = 300ms;
  OneForward site;
  {
    testnet::Server silent([](testnet::tcp::socket& s) {
      char b[256];
      boost::system::error_code ec;
      while (!ec) s.read_some(boost::asio::buffer(b), ec);
    });
    RelayConfig cfg = config({&site.relay});
    cfg.Addrs = {silent.addr()};
    DiagLines diag;
    auto t = run(cfg, site.forwards(), nullptr);
    ASSERT_TRUE(diag.waitFor(1, 5s));
    EXPECT_THAT(diag.lines()[0],
                HasSubstr(silent.addr() + ": the relay did not complete the SSH handshake within"));
    EXPECT_THAT(diag.lines()[0], HasSubstr("Retrying in 20ms..."));
    t->stop();
    EXPECT_TRUE(t->result.get().has_value());
  }
}
#endif

// A relay that stops reading while many connections pour data towards it
// (frozen, or a dropped path once the socket buffers are full): the
// keepalives still count its silence, and Stop is still heard.
TEST_F(TunnelTest, RelayThatStopsReadingUnderBulkHoldsNothingUp) {
  TestSshd relay;
  relay.authorize(keyLineOf(kCode));
  testnet::Server source([](testnet::tcp::socket& s) {
    const std::string block(65536, 'x');
    boost::system::error_code ec;
    while (!ec) boost::asio::write(s, boost::asio::buffer(block), ec);
  });
  int port = freeLoopbackPort();
  DiagLines diag;
  UpCounter up;
  auto t = run(config({&relay}), {{"source", port, source.addr(), false}}, up.callback());
  ASSERT_TRUE(up.waitFor(1));

  // 128 connections (those past the session's cap refused), read as fast as
  // they come, bring more in one turn of the loop than the socket to the
  // relay has room for.
  boost::asio::io_context ioc;
  std::vector<testnet::tcp::socket> pullers;
  for (int i = 0; i < 128; ++i) {
    pullers.emplace_back(ioc);
    pullers.back().connect({boost::asio::ip::make_address("127.0.0.1"), uint16_t(port)});
    pullers.back().non_blocking(true);
  }
  uint64_t pulled = 0;
  std::vector<char> buf(1 << 16);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       pulled < (16u << 20) && std::chrono::steady_clock::now() < end;) {
    for (auto& p : pullers) {
      boost::system::error_code ec;
      pulled += p.read_some(boost::asio::buffer(buf), ec);
    }
  }
  ASSERT_GE(pulled, 16u << 20) << "the forwards carried data before the freeze";
  relay.freeze();
  Defer thaw([&] { relay.thaw(); });  // before `t` waits for its end

  EXPECT_TRUE(diag.waitForText("the relay did not answer keepalives", 10s))
      << "the session went on with a relay that reads nothing";
  t->ctx.cancel();
  EXPECT_EQ(t->result.wait_for(10s), std::future_status::ready);
}

}  // namespace
