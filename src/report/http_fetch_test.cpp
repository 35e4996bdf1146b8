#include "report/http_fetch.h"

#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>

#include "test_peers.h"

namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
  }
  ~ScopedEnv() {
#ifdef _WIN32
    _putenv_s(name_, "");
#else
    unsetenv(name_);
#endif
  }

 private:
  const char* name_;
};

// Real HTTP and HTTPS servers on loopback; the HTTPS one has a self-signed
// certificate.
class FetchTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!peers_.problem().empty()) GTEST_SKIP() << peers_.problem();
  }

  // A loopback port where nothing listens.
  static std::string closedPort() {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(a.local_endpoint().port());
  }
  std::string http(const std::string& path) const { return "http://" + peers_.addr(0) + path; }
  std::string https(const std::string& path) const { return "https://" + peers_.addr(1) + path; }

  TestPeers peers_{{"--http", "127.0.0.1:0", "--https", "127.0.0.1:0"}};
};

TEST_F(FetchTest, AnswersBecomeOneLine) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {http("/health"), "HTTP 200 ok"},
      {https("/api/v1/state"), R"(HTTP 200 {"state": "running"})"},
      // The format puts a space after the status even with no body.
      {http("/empty"), "HTTP 200 "},
      // Cut at the limit first, then trimmed.
      {http("/big"), "HTTP 200 " + std::string(16373, 'a')},
      {https("/big"), "HTTP 200 " + std::string(16373, 'a')},
      {http("/lines"), "HTTP 200 first line\r\nsecond line"},
      {http("/spaces"), "HTTP 200 wide"},
      {http("/missing"), "HTTP 404 not found here"},
      {https("/failing"), "HTTP 500 broken"},
      {http("/redirect/3"), "HTTP 200 arrived"},
      {http("/redirect/10"), "HTTP 200 arrived"},
      {http("/redirect/11"), "no answer"},
      {http("/to?url=" + https("/redirect/2")), "HTTP 200 arrived"},
      {https("/to?url=" + http("/missing")), "HTTP 404 not found here"},
      // TLS to a plain server, plain HTTP to a TLS server.
      {"https://" + peers_.addr(0) + "/health", "no answer"},
      {"http://" + peers_.addr(1) + "/health", "no answer"},
      {"ftp://" + peers_.addr(0) + "/health", "no answer"},
      {http("/to?url=ftp://" + peers_.addr(0) + "/health"), "no answer"},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch(c.url, 10s), c.want) << c.url;
}

TEST_F(FetchTest, TimeLimitCoversTheWholeExchange) {
  // No response at all, then a body cut off by the limit: what arrived counts.
  EXPECT_EQ(fetch(http("/silent"), 500ms), "no answer");
  EXPECT_EQ(fetch(https("/silent"), 500ms), "no answer");
  EXPECT_EQ(fetch(http("/stall"), 500ms), "HTTP 200 partial body");
  EXPECT_EQ(fetch(https("/stall"), 500ms), "HTTP 200 partial body");
}

TEST_F(FetchTest, RefusedConnectionIsNoAnswer) {
  EXPECT_EQ(fetch("http://127.0.0.1:" + closedPort() + "/health", 10s), "no answer");
}

TEST_F(FetchTest, IgnoresProxySettings) {
  // A proxy that cannot be reached.
  const std::string proxy = "http://127.0.0.1:" + closedPort();
  ScopedEnv a("http_proxy", proxy), b("HTTPS_PROXY", proxy), c("ALL_PROXY", proxy);
  EXPECT_EQ(fetch(http("/health"), 10s), "HTTP 200 ok");
  EXPECT_EQ(fetch(https("/health"), 10s), "HTTP 200 ok");
}

}  // namespace
