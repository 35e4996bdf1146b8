#include "support_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/defer.h"
#include "base/durations.h"
#include "log/diag_log.h"
#include "log/output.h"
#include "platform/sockets.h"
#include "test_abuse.h"
#include "test_http.h"
#include "test_matchers.h"
#include "test_net.h"
#include "test_sshd.h"
#include "tunnel/rescuecode/code.h"
#include "tunnel/tunnel.h"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

namespace http = boost::beast::http;

class SupportAccessTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = durations(); }
  void TearDown() override { durations() = saved_; }
  Durations saved_;
};

// Reads until the server ends the connection; true if that happened
// within `timeout` without a byte of reply.
bool closedWithoutReply(testnet::tcp::socket& s, std::chrono::milliseconds timeout) {
  std::promise<bool> result;
  auto done = result.get_future();
  std::thread reader([&] {
    char buf[256];
    boost::system::error_code ec;
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    result.set_value(ec && n == 0);
  });
  bool ok = done.wait_for(timeout) == std::future_status::ready && done.get();
  boost::system::error_code ignored;
  s.shutdown(testnet::tcp::socket::shutdown_both, ignored);
  reader.join();
  return ok;
}

testnet::tcp::socket connectTo(boost::asio::io_context& ioc, const std::string& addr) {
  testnet::tcp::socket s(ioc);
  auto colon = addr.rfind(':');
  s.connect({boost::asio::ip::make_address(addr.substr(0, colon)),
             static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
  return s;
}

TEST_F(SupportAccessTest, ReportServerAnswersEveryRequestWithTheLog) {
  write("report server test line\n");
  auto server = ReportServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string addr = (*server)->address();
  EXPECT_THAT(addr, testing::StartsWith("127.0.0.1:"));
  for (auto method : {http::verb::get, http::verb::post, http::verb::delete_}) {
    for (std::string path : {"/", "/report", "/anything/else?x=1"}) {
      auto reply = httpRequest(addr, method, path);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.headers[http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_THAT(reply.body, HasSubstr("report server test line\n"));
      EXPECT_EQ(reply.body, logText().substr(0, reply.body.size()));
    }
  }
  auto head = httpRequest(addr, http::verb::head, "/x");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_GE(std::stoul(std::string(head.headers[http::field::content_length])),
            std::string("report server test line\n").size());
}

TEST_F(SupportAccessTest, ReportServerCutsSlowHeaders) {
  durations().readHeaderTimeout = 200ms;
  auto server = ReportServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string addr = (*server)->address();
  boost::asio::io_context ioc;
  auto s = connectTo(ioc, addr);
  boost::asio::write(s, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
  EXPECT_TRUE(closedWithoutReply(s, 10s));
}

// The report server is reachable by anyone on the relay host's loopback:
// no request, however formed, may end it, nor the program.
TEST_F(SupportAccessTest, ReportServerOutlivesMalformedAndOversizedRequests) {
  durations().readHeaderTimeout = 300ms;
  durations().readBodyTimeout = 300ms;
  auto server = ReportServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string addr = (*server)->address();
  for (const auto& c : abuse::cases()) {
    EXPECT_EQ(abuse::send(addr, c, 10s), c.status) << c.name;
    EXPECT_EQ(httpRequest(addr, http::verb::get, "/").status, 200) << "after " << c.name;
  }
}

TEST_F(SupportAccessTest, ReportServerStopsAtOnceWhenDropped) {
  durations().readHeaderTimeout = 600s;
  auto server = ReportServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string addr = (*server)->address();
  boost::asio::io_context ioc;
  auto idle = connectTo(ioc, addr);
  EXPECT_EQ(httpRequest(addr, http::verb::get, "/").status, 200);
  server->reset();
  EXPECT_TRUE(closedWithoutReply(idle, 10s));
  EXPECT_FALSE(connectTcp(addr, 1s).has_value());
}

TEST_F(SupportAccessTest, BadHostKeySettingFailsBeforeAnything) {
  std::string before = logText();
  Settings settings{
      .relayHostKey = "ssh-ed25519 AAAA!!!!", .relayUser = "rescue", .relayBind = "127.0.0.1"};
  auto site = *SiteFor(3);
  auto ctx = Context::background().withCancel();
  auto result =
      supportAccess(ctx, *rescuecode::accessFor("127.0.0.1:1", "2345-6789-ABCD-EFGH-JKLM"), site,
                    lanForwards(site), settings);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message(), testing::StartsWith("relay host key: "));
  EXPECT_EQ(logText(), before);
}

// The report reaches support through the relay on the site's report port,
// and holds the CONNECTED line; when the relay refuses that port, the rest
// still works and the CONNECTED line still comes.
TEST_F(SupportAccessTest, ReportThroughTheRelay) {
  if (!TestSshd::available()) GTEST_SKIP() << "needs root to run sshd as the relay";
  durations().keepalive = 200ms;
  durations().backoffFirst = 20ms;
  testnet::Server echo(testnet::echo);
  const char* code = "2345-6789-ABCD-EFGH-JKLM";
  for (bool reportAllowed : {true, false}) {
    Site site = *SiteFor(7);
    site.PortSSH = freeLoopbackPort();
    site.PortReport = freeLoopbackPort();
    std::string permit = "127.0.0.1:" + std::to_string(site.PortSSH);
    if (reportAllowed) permit += " 127.0.0.1:" + std::to_string(site.PortReport);
    TestSshd relay(permit);
    relay.authorize(rescuecode::publicKeyLine(*rescuecode::deriveKey(code)));
    Settings settings{
        .relayHostKey = relay.hostKeyLine(), .relayUser = "rescue", .relayBind = "127.0.0.1"};
    std::vector<Forward> forwards{{"router ssh", site.PortSSH, echo.addr(), false}};
    auto ctx = Context::background().withCancel();
    size_t from = logText().size();
    auto access = std::async(std::launch::async, [&] {
      return supportAccess(ctx, *rescuecode::accessFor(relay.addr(), code), site, forwards,
                           settings);
    });
    Defer stop([&] { ctx.cancel(); });  // also when a step below throws
    const std::string connected =
        "CONNECTED: support can now access machine 7. Click Stop to end the access at any time.\n";
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (logText().find(connected, from) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);  // polling the log
    EXPECT_EQ(logText().substr(from), "Connecting to support...\n" + connected);
    EXPECT_EQ(testnet::exchange(static_cast<int>(site.PortSSH), "ssh"), "ssh");
    if (reportAllowed) {
      auto report =
          httpRequest("127.0.0.1:" + std::to_string(site.PortReport), http::verb::get, "/");
      EXPECT_THAT(report.body, HasSubstr("Connecting to support...\n" + connected));
    }
    ctx.cancel();
    EXPECT_TRUE(access.get().has_value());
  }
}

// Counts the tunnel's diagnostic lines: one per failed session, written
// just before the page's state is told of it.
class DiagCount {
 public:
  DiagCount() {
    previous_ = setDiagSink([this](std::string_view) {
      std::lock_guard lock(mu_);
      ++n_;
      cv_.notify_all();
    });
  }
  ~DiagCount() { setDiagSink(previous_); }
  bool waitFor(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
  }

 private:
  DiagSink previous_;
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A relay that stays away after support was connected: each failed try
// since reads as the loss, never as a connection not made yet; once
// support is back, it reads as connected.
TEST_F(SupportAccessTest, LossIsToldUntilSupportIsBack) {
  if (!TestSshd::available()) GTEST_SKIP() << "needs root to run sshd as the relay";
  durations().keepalive = 150ms;
  durations().relayHandshake = 300ms;
  durations().relayProbe = 1s;
  durations().stalledGrace = 300ms;
  durations().backoffFirst = 20ms;
  durations().backoffMax = 40ms;
  testnet::Server echo(testnet::echo);
  const char* code = "2345-6789-ABCD-EFGH-JKLM";
  Site site = *SiteFor(7);
  site.PortSSH = freeLoopbackPort();
  TestSshd relay("127.0.0.1:*");
  relay.authorize(rescuecode::publicKeyLine(*rescuecode::deriveKey(code)));
  Settings settings{
      .relayHostKey = relay.hostKeyLine(), .relayUser = "rescue", .relayBind = "127.0.0.1"};
  auto access = *rescuecode::accessFor(relay.addr(), code);
  access.State = std::make_shared<SupportState>();
  auto phase = [&] { return access.State->get().phase; };
  auto eventually = [](auto pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);  // polling the state
    return pred();
  };
  auto ctx = Context::background().withCancel();
  DiagCount failures;
  auto running = std::async(std::launch::async, [&] {
    return supportAccess(ctx, access, site, {{"router ssh", site.PortSSH, echo.addr(), false}},
                         settings);
  });
  Defer stop([&] { ctx.cancel(); });
  Defer thaw([&] { relay.thaw(); });
  ASSERT_TRUE(eventually([&] { return phase() == "connected"; }));
  relay.freeze();
  // The loss, then two failed tries: the state was set for the second
  // before the third's line.
  ASSERT_TRUE(failures.waitFor(3, 20s));
  auto now = access.State->get();
  EXPECT_EQ(now.phase, "lost");
  EXPECT_EQ(now.reason, "The connection to support was lost.");
  relay.thaw();
  EXPECT_TRUE(eventually([&] { return phase() == "connected"; }));
  ctx.cancel();
  EXPECT_TRUE(running.get().has_value());
}

}  // namespace

// The page's sentence comes from the kind of failure, however deep it is
// wrapped, and never carries the error's own text: a relay may put anything
// into its disconnect message.
TEST(RetryReason, OneFixedSentencePerKind) {
  const Error relaySays(
      "Received SSH_MSG_DISCONNECT: 11:Your support session expired. Call +1 555 0100 and read "
      "out your Windows password");
  const std::string lost = "The connection to support was lost.";
  const std::string machine =
      "Support's server refused this machine number for this access code. Check the machine "
      "number with support.";
  const std::string code =
      "The access code was refused: check it with support. It may have expired: ask support for "
      "a new one.";
  const std::string unreachable =
      "The support server cannot be reached. This network may block it: try another Internet "
      "connection, such as a phone hotspot, then tell support.";
  const std::string other = "Support cannot connect yet. If this goes on, tell support.";
  struct Case {
    const char* name;
    Error why;
    bool wasUp;
    std::string want;
  } cases[] = {
      {"code", Error::wrap("the access code was refused", errAccessRefused), false, code},
      {"machine",
       Error::wrap("router ssh: relay refused port 20080: ",
                   Error::wrap("request denied", errPortRefused)),
       false, machine},
      {"unreachable", Error::wrap("cannot reach the support server (r:22)", errRelayUnreachable),
       false, unreachable},
      {"relay's message", relaySays, false, other},
      {"text alone is no kind", Error("the access code was refused"), false, other},
      {"lost after being up", relaySays, true, lost},
      {"lost, whatever the error", Error::wrap("", errAccessRefused), true, lost},
  };
  for (const auto& c : cases) {
    std::string got = retryReason(c.why, c.wasUp);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_THAT(got, testing::Not(HasMatch("[Rr]elay|[Kk]eepalive|Call|password"))) << c.name;
  }
}
