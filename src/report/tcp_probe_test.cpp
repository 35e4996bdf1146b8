/*
 * Checks tcpProbe against real loopback sockets: a listening port, a closed one, a silent one and
 * unusable port texts. No test accepts a connection, as the system completes the connects by
 * itself. Failures are compared up to the address, since the system words the reason; only the
 * timeout text comes from tcpProbe and is compared whole.
 */
#include "report/tcp_probe.h"

#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "test_matchers.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class TcpProbeTest : public testing::Test {
 protected:
  // A listener on a loopback port chosen by the system.
  tcp::acceptor listen(int backlog = asio::socket_base::max_listen_connections) {
    tcp::acceptor a(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    a.listen(backlog);
    return a;
  }
  static std::string portOf(const tcp::acceptor& a) {
    return std::to_string(a.local_endpoint().port());
  }

  asio::io_context ioc_;
};

TEST_F(TcpProbeTest, ConnectsToAListener) {
  auto a = listen();
  EXPECT_TRUE(tcpProbe("127.0.0.1", portOf(a), 5s));
}

TEST_F(TcpProbeTest, RefusedPortNamesTheAddress) {
  std::string port;
  {
    // The block closes the listener but keeps its port number, which leaves a port that refuses.
    auto a = listen();
    port = portOf(a);
  }
  const auto r = tcpProbe("127.0.0.1", port, 5s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), testing::StartsWith("connect 127.0.0.1:" + port + ": "));
}

// With its accept queue full, a listener drops further connection requests
// unanswered, so the connect can only end by the time limit.
TEST_F(TcpProbeTest, SilentPeerTimesOut) {
  auto a = listen(0);
  // Must stay open while the probe runs, to keep its place in the queue.
  tcp::socket filler(ioc_);
  filler.connect(a.local_endpoint());
  const auto r = tcpProbe("127.0.0.1", portOf(a), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connect 127.0.0.1:" + portOf(a) + ": timed out");
}

TEST_F(TcpProbeTest, BadAddressesFailWithoutConnecting) {
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1", "http"}, {"127.0.0.1", "70000"}, {"127.0.0.1", ""}}) {
    const auto r = tcpProbe(host, port, 2s);
    ASSERT_FALSE(r) << host << " " << port;
    EXPECT_THAT(r.error().message(), testing::StartsWith("connect " + host + ":" + port + ": "));
  }
}

}  // namespace
