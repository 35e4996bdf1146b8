#include "ui/ui.h"

#include <gmock/gmock.h>

#include <boost/asio/write.hpp>
#include <thread>

#include "base/durations.h"
#include "log/output.h"
#include "test_abuse.h"
#include "test_http.h"
#include "test_matchers.h"

using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;
using verb = boost::beast::http::verb;

namespace {

// Actions whose behaviour each test sets; they record what they were given.
struct FakeActions : Actions {
  std::function<Status(const Context&)> step = [](const Context&) -> Status { return {}; };
  // Atomic because the action's task writes it while the test thread may read it. It starts at -1
  // so that a share without a number, which arrives as 0, can be told from no call at all.
  std::atomic<int64_t> number = -1;
  Access access;
  Status CollectReport(const Context& ctx, int64_t n, const Access& a) override {
    // The arguments are stored before the step runs, so a step may itself use them, as the offset
    // test does with access.State.
    number = n;
    access = a;
    return step(ctx);
  }
  Status ShareInternet(const Context& ctx, int64_t n, const Access& a) override {
    return CollectReport(ctx, n, a);
  }
};

Settings noRelay() { return Settings{.version = "abc1234", .relayUser = "rescue"}; }

// A UI serving on loopback on its own thread until the fixture ends.
class ServedUI : public testing::Test {
 protected:
  // The timeouts are shared by the whole program, so a test that shortened them would otherwise
  // pass them on to the next. A test sets its own values after this and before serve().
  void SetUp() override { durations() = Durations{}; }
  void serve(const Settings& s = noRelay()) {
    // The UI keeps a reference to its settings, and the default argument is a temporary that ends
    // with this call, so the fixture holds a copy.
    settings_ = s;
    ui_.emplace(actions_, settings_);
    server_ = std::jthread([this] { served_ = ui_->Serve(ctx_, false); });
    while (ui_->pageAddress().empty()) std::this_thread::sleep_for(1ms);
    std::string page = ui_->pageAddress();  // http://127.0.0.1:port/token/
    address_ = page.substr(7, page.find('/', 7) - 7);
    prefix_ = "/" + ui_->token() + "/";
  }
  void TearDown() override {
    // Cancelling has to come first: assigning an empty thread joins the old one, and Serve returns
    // only after its context ends. If the test has already joined the thread, the assignment has
    // nothing to wait for.
    ctx_.cancel();
    server_ = {};
  }
  TestReply get(const std::string& name) {
    return httpRequest(address_, verb::get, prefix_ + name);
  }
  TestReply post(const std::string& name, const std::string& form = "") {
    return httpRequest(address_, verb::post, prefix_ + name, form,
                       "application/x-www-form-urlencoded");
  }
  std::string state() {
    auto body = get("status").body;
    // The 9 is the length of the searched text, so the value starts right after it. Log text
    // earlier in the reply cannot match, because quotes inside it are escaped with a backslash.
    size_t at = body.find("\"state\":\"") + 9;
    return body.substr(at, body.find('"', at) - at);
  }
  void waitForState(const std::string& want) {
    // Gives up after 2000 polls, at least 4 s, and the assertion then reports the state it found.
    // A failed ASSERT leaves only this helper, not the test that called it.
    for (int i = 0; i < 2000 && state() != want; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(state(), want);
  }

  // The order matters: the UI refers to actions_ and settings_, so they are declared before it and
  // destroyed after it.
  FakeActions actions_;
  Settings settings_;
  std::optional<UI> ui_;
  Context ctx_ = Context::background().withCancel();
  std::jthread server_;
  Status served_;
  std::string address_, prefix_;
};

}  // namespace

TEST(StatusJSON, ExactBytes) {
  EXPECT_EQ(statusJSON("", "idle", false), "{\"log\":\"\",\"state\":\"idle\",\"step1\":false}\n");
  EXPECT_EQ(
      statusJSON("a<b>&\"c\"\n\t\\", "ok", true),
      "{\"log\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\n\\t\\\\\",\"state\":\"ok\",\"step1\":true}\n");
  // The byte FF never occurs in UTF-8 and becomes U+FFFD, the bytes EF BF BD, while the valid é
  // passes through unescaped.
  EXPECT_EQ(statusJSON("é \xff!", "idle", false),
            "{\"log\":\"é \xEF\xBF\xBD!\",\"state\":\"idle\",\"step1\":false}\n")
      << "invalid UTF-8 is replaced, not a failure";
}

TEST(StatusJSON, TailRepliesKeepKeysInByteOrder) {
  auto t0 = SupportState::Clock::time_point{};
  EXPECT_EQ(statusTailJSON("", "idle", false, 0, std::nullopt, {}, t0),
            "{\"log\":\"\",\"state\":\"idle\",\"step1\":false,\"total\":0}\n");
  // 2024-05-01T10:32:05Z
  StartedAction started{.step = 2,
                        .machine = 7,
                        .logStart = 12,
                        .at = std::chrono::system_clock::time_point(1714559525s),
                        .supportConnected = true};
  SupportState::Snapshot retrying{
      .phase = "retrying", .reason = "The access code was refused.", .retryAt = t0 + 3001ms};
  EXPECT_EQ(statusTailJSON("x<", "running", true, 40, started, retrying, t0),
            "{\"action\":{\"logStart\":12,\"machine\":7,\"started\":\"2024-05-01T10:32:05Z\","
            "\"step\":2,\"supportConnected\":true},\"log\":\"x\\u003c\",\"state\":"
            "\"running\",\"step1\":true,\"total\":40,\"tunnel\":{\"phase\":\"retrying\",\"reason\":"
            "\"The access code was refused.\",\"retryIn\":4}}\n")
      << "seconds to the next try round up";
  EXPECT_THAT(statusTailJSON("", "running", true, 0, started, retrying, t0 + 10s),
              HasSubstr("\"retryIn\":0}"))
      << "a try that is due reads as now, never negative";
  // A lost connection waits for its next try as a failed one does; the
  // other phases have neither reason nor wait.
  const std::pair<std::string, std::string> phases[] = {
      {"lost", ",\"tunnel\":{\"phase\":\"lost\",\"reason\":\"r.\",\"retryIn\":2}}\n"},
      {"checking", ",\"tunnel\":{\"phase\":\"checking\"}}\n"},
      {"connected", ",\"tunnel\":{\"phase\":\"connected\"}}\n"},
  };
  for (const auto& [phase, tail] : phases) {
    SupportState::Snapshot s{.phase = phase, .reason = "r.", .retryAt = t0 + 2s};
    EXPECT_THAT(statusTailJSON("", "running", true, 0, started, s, t0), EndsWith(tail)) << phase;
  }
}

TEST(StatusOffset, Query) {
  struct Case {
    std::string target;
    std::optional<size_t> want;
    // Tells a missing offset, which is a success without a value, from a malformed one, which is
    // an error.
    bool ok = true;
  } cases[] = {
      {"/t/status", std::nullopt},
      {"/t/status?x=1", std::nullopt},
      {"/t/status?offset=0", 0},
      {"/t/status?x=1&offset=123", 123},
      {"/t/status?offset=", std::nullopt, false},
      {"/t/status?offset=-1", std::nullopt, false},
      {"/t/status?offset=1x", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = statusOffset(c.target);
    ASSERT_EQ(bool(got), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.target;
    }
  }
}

TEST(FillPage, OnePassWithEscapedRelay) {
  Settings s = noRelay();
  // The version itself contains a placeholder. It must come out untouched, which shows that
  // inserted text is not scanned again.
  s.version = "v<1>{{RELAY}}";
  s.relayAddrs = "a&b\"c'<d>";
  EXPECT_EQ(fillPage("[{{VERSION}}][{{RELAY}}][{{RELAY_HIDDEN}}]{{RELAY", s),
            "[v<1>{{RELAY}}][a&amp;b&#34;c&#39;&lt;d&gt;][hidden]{{RELAY");
  // The address alone left the field hidden above; with the host key added as well, the
  // placeholder becomes empty.
  s.relayHostKey = "ssh-ed25519 AAAA";
  EXPECT_EQ(fillPage("<label {{RELAY_HIDDEN}}>", s), "<label >");
}

TEST_F(ServedUI, RoutesAndTheirStandardReplies) {
  serve();
  EXPECT_EQ(get("status").status, 200);
  EXPECT_EQ(get("status").headers[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(httpRequest(address_, verb::get, "/").status, 404);
  EXPECT_EQ(httpRequest(address_, verb::get, "/0123456789abcdef0123456789abcdef/status").status,
            404);
  EXPECT_EQ(get("nothing").status, 404);
  EXPECT_EQ(get("stop").status, 405);
  EXPECT_EQ(post("status").status, 405);
  auto page = get("");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Version abc1234."));
  EXPECT_EQ(page.headers[boost::beast::http::field::content_type], "text/html; charset=utf-8");
  auto head = httpRequest(address_, verb::head, prefix_);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length of the page that GET would send, though its own body is empty.
  EXPECT_EQ(head.headers[boost::beast::http::field::content_length],
            std::to_string(page.body.size()));
  EXPECT_EQ(get("status?x=1").status, 200) << "the query string is not part of the path";
}

// With an offset only the log after it comes back, with the total; the
// reply without one is the whole log in the old form.
TEST_F(ServedUI, StatusFromAnOffset) {
  serve();
  say("status offset test one\n");
  std::string whole = get("status").body;
  EXPECT_THAT(whole,
              HasSubstr("status offset test one\\n\",\"state\":\"idle\",\"step1\":false}\n"));
  size_t total = logText().size();
  say("two\n");
  EXPECT_EQ(get("status?offset=" + std::to_string(total)).body,
            "{\"log\":\"two\\n\",\"state\":\"idle\",\"step1\":false,\"total\":" +
                std::to_string(total + 4) + "}\n");
  EXPECT_THAT(get("status?offset=999999999").body, HasSubstr("{\"log\":\"\",")) << "past the end";
  EXPECT_EQ(get("status?offset=abc").status, 400);

  Context release = Context::background().withCancel();
  actions_.step = [&](const Context&) -> Status {
    actions_.access.State->setPhase("connected");
    release.wait();
    actions_.access.State->clear();  // as support access does when it ends
    return {};
  };
  size_t before = logText().size();
  ASSERT_EQ(post("report", "machine=7").status, 202);
  std::string reply;
  for (int i = 0; i < 2000 && reply.find("tunnel") == std::string::npos; ++i)
    reply = get("status?offset=0").body;
  EXPECT_THAT(reply, HasMatch("\"action\":\\{\"logStart\":" + std::to_string(before) +
                              ",\"machine\":7,\"started\":\"[0-9-]{10}T[0-9:]{8}Z\","
                              "\"step\":1,\"supportConnected\":true\\}"));
  EXPECT_THAT(reply, EndsWith(",\"tunnel\":{\"phase\":\"connected\"}}\n"));
  EXPECT_THAT(get("status").body, Not(HasSubstr("tunnel"))) << "the old form stays as it was";
  release.cancel();
  waitForState("ok");
  reply = get("status?offset=0").body;
  EXPECT_THAT(reply, Not(HasSubstr("tunnel"))) << "only while running";
  EXPECT_THAT(reply, HasSubstr("\"supportConnected\":true}")) << "outlives support access";

  actions_.step = [](const Context&) -> Status { return {}; };
  ASSERT_EQ(post("report", "machine=7").status, 202);
  waitForState("ok");
  EXPECT_THAT(get("status?offset=0").body, HasSubstr("\"supportConnected\":false}"))
      << "each action starts without";
}

TEST_F(ServedUI, TokenIs32LowerHexAndFreshPerUI) {
  FakeActions a;
  Settings s = noRelay();
  UI one(a, s), two(a, s);
  EXPECT_THAT(one.token(), FullyMatches("[0-9a-f]{32}"));
  EXPECT_NE(one.token(), two.token());
}

TEST_F(ServedUI, SecondStartWhileRunningIs409AndStopWaitsForTheAction) {
  std::atomic<bool> undone = false;
  actions_.step = [&](const Context& ctx) -> Status {
    ctx.wait();
    // If stop answered at the moment of cancelling, undone would still be false when the test
    // checks it.
    std::this_thread::sleep_for(50ms);  // an undo step that takes a while
    undone = true;
    return fail(*ctx.err());
  };
  serve();
  EXPECT_EQ(post("report", "machine=7").status, 202);
  auto again = post("report", "machine=7");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "An action is already running.\n");
  EXPECT_EQ(again.headers[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(again.headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(state(), "running");
  EXPECT_EQ(post("stop").status, 204);
  EXPECT_TRUE(undone) << "204 only after the action has finished";
  EXPECT_EQ(state(), "ok") << "cancellation counts as success";
  EXPECT_THAT(logText(), EndsWith("Finished.\n"));
  EXPECT_THAT(get("status").body, HasSubstr("\"step1\":true"));
}

TEST_F(ServedUI, OutcomesOfAnAction) {
  serve();
  struct Case {
    Status result;
    std::string state, lastLine;
  };
  const Case cases[] = {
      {{}, "ok", "Finished.\n"},
      {fail(Error::wrap("while waiting: ", errCanceled)), "ok", "Finished.\n"},
      {fail("the router does not answer"), "failed", "ERROR: the router does not answer\n"},
      {fail(errDeadlineExceeded), "failed", "ERROR: context deadline exceeded\n"},
  };
  for (const auto& c : cases) {
    actions_.step = [&](const Context&) { return c.result; };
    auto started = post("report", "machine=7");
    ASSERT_EQ(started.status, 202) << started.body;
    // Two rounds in a row end in "ok", so this wait relies on the state being "running" by the
    // time the 202 arrives; otherwise the previous round's "ok" would satisfy it.
    waitForState(c.state);
    EXPECT_THAT(logText(), EndsWith(c.lastLine));
    EXPECT_EQ(post("stop").status, 204) << "stop after the end returns at once";
  }
}

TEST_F(ServedUI, StopBeforeAnyActionChangesNothing) {
  serve();
  std::string before = logText();
  EXPECT_EQ(post("stop").status, 204);
  EXPECT_EQ(state(), "idle");
  EXPECT_EQ(logText(), before);
}

TEST_F(ServedUI, EndOfProcessContextStopsTheActionBeforeServeReturns) {
  std::atomic<bool> undone = false;
  actions_.step = [&](const Context& ctx) -> Status {
    ctx.wait();
    std::this_thread::sleep_for(50ms);
    undone = true;
    return {};
  };
  serve();
  ASSERT_EQ(post("report", "machine=7").status, 202);
  ctx_.cancel();
  // Joining proves that Serve has returned, so undone must already be true, and served_ can be
  // read without racing the server thread.
  server_.join();
  EXPECT_TRUE(undone);
  EXPECT_TRUE(served_.has_value());
  EXPECT_THAT(logText(), EndsWith("Finished.\n"));
}

TEST_F(ServedUI, SlowHeaderSenderIsCutWhileOthersAreServed) {
  durations().readHeaderTimeout = 300ms;
  serve();
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket slow(ioc);
  size_t colon = address_.rfind(':');
  slow.connect({boost::asio::ip::make_address("127.0.0.1"),
                static_cast<unsigned short>(std::stoi(address_.substr(colon + 1)))});
  // The blank line that ends the headers is left out, so the server keeps waiting for more until
  // its header timeout.
  boost::asio::write(slow,
                     boost::asio::buffer(std::string("GET ") + prefix_ + "status HTTP/1.1\r\n"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("status").status, 200) << "others are answered meanwhile";
  char c;
  boost::system::error_code ec;
  slow.read_some(boost::asio::buffer(&c, 1), ec);  // blocks until the server cuts it
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec;
  // The clock starts after the write, when the server's 300 ms may already be running, hence the
  // lower bound of 250 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(ServedUI, ActionRoutesValidateInOrder) {
  serve();
  auto bad = post("report", "machine=51");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Please enter the machine number given by support.\n");
  auto early = post("share", "machine=7");
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "Please complete step 1 first.\n");
  // Without a relay the other fields are not read, and step 2 may go without a number.
  ASSERT_EQ(post("report", "machine=07&relay=%%%&code=").status, 202);
  waitForState("ok");
  EXPECT_EQ(actions_.number, 7);
  EXPECT_EQ(actions_.access.Relay, "");
  // Step 2 is allowed now because the report above ended in "ok"; the missing number reaches the
  // action as 0.
  ASSERT_EQ(post("share", "").status, 202);
  waitForState("ok");
  EXPECT_EQ(actions_.number, 0);
}

TEST_F(ServedUI, FieldsComeFromQueryAndMultipartToo) {
  serve();
  // The body is empty here, so the number can come only from the query string.
  EXPECT_EQ(httpRequest(address_, verb::post, prefix_ + "report?machine=9").status, 202);
  waitForState("ok");
  EXPECT_EQ(actions_.number, 9);
  std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"machine\"\r\n\r\n12\r\n--XyZ--\r\n";
  EXPECT_EQ(httpRequest(address_, verb::post, prefix_ + "report", multipart,
                        "multipart/form-data; boundary=XyZ")
                .status,
            202);
  waitForState("ok");
  EXPECT_EQ(actions_.number, 12);
}

// No request, however formed, ends the server: each gets its status or is
// cut by a timeout, and the page goes on answering.
TEST_F(ServedUI, MalformedAndOversizedRequestsEndOnlyTheirConnection) {
  // Requests that stall are then cut after 300 ms instead of the default time, and this must be
  // set before the server starts.
  durations().readHeaderTimeout = 300ms;
  durations().readBodyTimeout = 300ms;
  serve();
  for (const auto& c : abuse::cases()) {
    EXPECT_EQ(abuse::send(address_, c, 10s), c.status) << c.name;
    EXPECT_EQ(get("status").status, 200) << "after " << c.name;
  }
  EXPECT_EQ(post("stop").status, 204);
}
