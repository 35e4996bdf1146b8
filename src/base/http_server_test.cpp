#include "base/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <list>
#include <stdexcept>
#include <thread>

#include "base/defer.h"
#include "base/durations.h"
#include "test_http.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#endif

using namespace std::chrono_literals;
using verb = boost::beast::http::verb;

namespace {

boost::asio::ip::tcp::endpoint endpointOf(const std::string& address) {
  size_t colon = address.rfind(':');
  return {boost::asio::ip::make_address(address.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

// A server on loopback, serving on its own task until the fixture ends.
class ServedHttp : public testing::Test {
 protected:
  void SetUp() override { saved_ = durations(); }
  void TearDown() override {
    if (server_) server_->close();
    if (served_.valid()) served_.wait();
    durations() = saved_;
  }
  void serve(Handler handler) {
    server_.emplace(std::move(handler), durations().readHeaderTimeout);
    auto addr = server_->listen("127.0.0.1");
    ASSERT_TRUE(addr.has_value());
    address_ = *addr;
    served_ = std::async(std::launch::async, [this] { return server_->serve(); });
  }
  bool stillServing() { return served_.wait_for(0s) == std::future_status::timeout; }
  // Serves `body` and asks for it on `s`, which then reads the reply.
  void requestServed(const std::string& body, boost::asio::ip::tcp::socket& s) {
    serve([&body](const Request&) { return textReply(http::status::ok, body); });
    s.connect(endpointOf(address_));
    boost::asio::write(s,
                       boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  }

  Durations saved_;
  std::optional<HttpServer> server_;
  std::future<Status> served_;
  std::string address_;
};

Response ok(const Request& request) {
  if (request.target() == "/throw") throw std::runtime_error("handler failed");
  return textReply(http::status::ok, "ok");
}

}  // namespace

TEST_F(ServedHttp, HandlerExceptionEndsOnlyThatRequest) {
  serve(ok);
  EXPECT_EQ(httpRequest(address_, verb::get, "/throw").status, 500);
  EXPECT_EQ(httpRequest(address_, verb::get, "/").body, "ok\n");
  EXPECT_TRUE(stillServing());
}

#ifndef _WIN32
// With the descriptors used up, accepting fails; the server pauses and
// goes on accepting once some are free again, instead of returning.
TEST_F(ServedHttp, AcceptFailuresNeverEndServing) {
  durations().acceptBackoff = 10ms;
  serve(ok);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                              std::filesystem::directory_iterator{});
  rlimit low = saved;
  low.rlim_cur = open + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  boost::asio::io_context ioc;
  std::list<boost::asio::ip::tcp::socket> idle;
  size_t colon = address_.rfind(':');
  boost::asio::ip::tcp::endpoint at(
      boost::asio::ip::make_address(address_.substr(0, colon)),
      static_cast<unsigned short>(std::stoi(address_.substr(colon + 1))));
  for (int i = 0; i < 200; ++i) {  // until this process has no descriptor left
    boost::system::error_code ec;
    auto& s = idle.emplace_back(ioc);
    s.connect(at, ec);
    if (ec) break;
  }
  // The fault this guards against showed within milliseconds: serving ended.
  for (int i = 0; i < 50 && stillServing(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stillServing());
  idle.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(httpRequest(address_, verb::get, "/").body, "ok\n");
  EXPECT_TRUE(stillServing());
}

// A process with no descriptor left still answers, one connection at a
// time, through the spare it keeps: the page and Stop must answer while
// something else holds every descriptor. The server runs in a child, whose
// descriptors can be used up without taking this process's.
TEST(HttpServerSpare, AnswersWithEveryDescriptorInUse) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    rlimit low{};
    getrlimit(RLIMIT_NOFILE, &low);
    low.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(3);
    HttpServer server(ok, 5s);
    auto addr = server.listen("127.0.0.1");
    if (!addr) _exit(4);
    while (open("/dev/null", O_RDONLY) >= 0) {
    }
    std::string line = *addr + "\n";
    if (write(pipeFds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
    (void)server.serve();
    _exit(0);
  }
  close(pipeFds[1]);
  Defer reap([&] {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  });
  std::string addr;
  char c;
  while (read(pipeFds[0], &c, 1) == 1 && c != '\n') addr += c;
  close(pipeFds[0]);
  ASSERT_FALSE(addr.empty()) << "the child did not start serving";
  for (int i = 0; i < 3; ++i) {
    auto reply = std::async(std::launch::async, [&] { return httpRequest(addr, verb::get, "/"); });
    if (reply.wait_for(10s) != std::future_status::ready) {
      kill(child, SIGKILL);  // ends the request too
      reply.wait();
      FAIL() << "request " << i << " unanswered";
    }
    EXPECT_EQ(reply.get().body, "ok\n") << i;
  }
}
#endif

namespace {

// Reads until the server closes the connection or `limit` passes; the
// bytes read, or nothing when the connection stayed open.
std::optional<size_t> readUntilClosed(boost::asio::ip::tcp::socket& s,
                                      std::chrono::milliseconds limit) {
  auto& ioc = static_cast<boost::asio::io_context&>(s.get_executor().context());
  size_t total = 0;
  bool closed = false;
  std::vector<char> buf(1 << 16);
  std::function<void()> next = [&] {
    s.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      total += n;
      if (ec)
        closed = true;
      else
        next();
    });
  };
  next();
  ioc.restart();
  ioc.run_for(limit);
  if (!closed) {
    s.cancel();
    ioc.restart();
    ioc.run();
    return std::nullopt;
  }
  return total;
}

}  // namespace

// Clients holding connections open (half-sent requests) never crowd out a
// new one: past the cap the longest-waiting connection is dropped.
TEST_F(ServedHttp, ConnectionsPastTheCapDropTheLongestWaiting) {
  durations().readHeaderTimeout = 60s;  // only the cap may end them
  server_.emplace(ok, durations().readHeaderTimeout, HttpServer::kDefaultBodyLimit, 4);
  auto addr = server_->listen("127.0.0.1");
  ASSERT_TRUE(addr.has_value());
  address_ = *addr;
  served_ = std::async(std::launch::async, [this] { return server_->serve(); });

  boost::asio::io_context ioc;
  std::list<boost::asio::ip::tcp::socket> slow;
  for (int i = 0; i < 6; ++i) {
    auto& s = slow.emplace_back(ioc);
    s.connect(endpointOf(address_));
    boost::asio::write(s, boost::asio::buffer(std::string_view("GET / HTTP/1.1\r\nHo")));
  }
  auto first = slow.begin(), second = std::next(first), third = std::next(second);
  EXPECT_TRUE(readUntilClosed(*first, 10s)) << "the oldest connection is still open";
  EXPECT_TRUE(readUntilClosed(*second, 10s)) << "the second oldest is still open";
  EXPECT_EQ(httpRequest(address_, verb::get, "/").body, "ok\n");
  EXPECT_TRUE(readUntilClosed(*third, 10s)) << "a new request dropped no waiting one";
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling a condition
  }
  return true;
}

// A client that stops reading a reply loses its connection at the write
// limit instead of holding it for ever.
TEST_F(ServedHttp, ReplyNotTakenEndsAtTheWriteLimit) {
  durations().writeTimeout = 200ms;
  const std::string big(32 << 20, 'x');
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  requestServed(big, s);
  // Once the reply has begun, not reading is the fault shown: the server
  // ends the connection without a byte more being read.
  s.wait(boost::asio::socket_base::wait_read);
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; }, 30s))
      << "the server kept the connection";
  auto got = readUntilClosed(s, 30s);
  ASSERT_TRUE(got) << "the server kept the connection";
  EXPECT_LT(*got, big.size());
}

// A reply read slowly, but without a pause as long as the write limit,
// goes through whole, however long it takes in all: a large log on a slow
// uplink. Read at this pace, the reply below takes several write limits.
TEST_F(ServedHttp, ReplyReadSlowlyGoesThroughWhole) {
  durations().writeTimeout = 500ms;
  const std::string big(32 << 20, 'x');
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket s(ioc);
  requestServed(big, s);
  std::string got;
  std::vector<char> buf(256 << 10);
  auto whole = [&] {
    size_t head = got.find("\r\n\r\n");
    return head != std::string::npos && got.size() - head - 4 >= big.size() + 1;
  };
  boost::system::error_code ec;
  while (!ec && !whole()) {
    std::this_thread::sleep_for(20ms);  // the client's pace: a slow link, not a wait for an event
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    got.append(buf.data(), n);
  }
  EXPECT_FALSE(ec) << "the reply was cut after " << got.size() << " bytes: " << ec.message();
  EXPECT_TRUE(whole());
}
