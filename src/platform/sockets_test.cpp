#include "platform/sockets.h"

#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#ifdef __linux__
#include <netinet/tcp.h>

#include <filesystem>
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44  // Linux 6.15's uapi/linux/tcp.h
#endif
#endif

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::StartsWith;

class ConnectTcpTest : public testing::Test {
 protected:
  // A listener on a loopback port chosen by the system.
  tcp::acceptor listen(int backlog = asio::socket_base::max_listen_connections) {
    tcp::acceptor a(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    a.listen(backlog);
    return a;
  }
  static std::string addrOf(const tcp::acceptor& a) {
    return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  // A listener whose accept queue is full: it drops further connection
  // requests unanswered, so a connect can only end by its limit or abort.
  tcp::acceptor silent() {
    auto a = listen(0);
    filler_.connect(a.local_endpoint());
    return a;
  }

  asio::io_context ioc_;
  tcp::socket filler_{ioc_};
};

TEST_F(ConnectTcpTest, ConnectsToAListener) {
  auto a = listen();
  EXPECT_TRUE(connectTcp(addrOf(a), 5s));
}

TEST_F(ConnectTcpTest, RefusedPortNamesTheCall) {
  std::string addr;
  {
    auto a = listen();
    addr = addrOf(a);
  }
  const auto r = connectTcp(addr, 5s);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("connect: "));
}

TEST_F(ConnectTcpTest, SilentPeerTimesOut) {
  auto a = silent();
  const auto r = connectTcp(addrOf(a), 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connect: timed out after 300ms");
}

TEST_F(ConnectTcpTest, AWokenAbortSocketEndsTheWait) {
  auto a = silent();
  auto waker = Waker::open();
  ASSERT_TRUE(waker) << waker.error().message();
  waker->wake();
  const auto start = std::chrono::steady_clock::now();
  const auto r = connectTcp(addrOf(a), 10s, waker->fd());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connect: cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The system's resolver would take service names, and wraps numbers above
// 65535 into another port.
TEST_F(ConnectTcpTest, BadAddressesFailWithoutConnecting) {
  for (const char* addr : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:http", "127.0.0.1:0",
                           "127.0.0.1:70000", "127.0.0.1:-1", "[::1:22"}) {
    const auto r = connectTcp(addr, 2s);
    ASSERT_FALSE(r) << addr;
    EXPECT_THAT(r.error().message(), StartsWith(std::string("address ") + addr + ": ")) << addr;
  }
}

#ifdef __linux__
// A peer that waits for its last segment's acknowledgement (Nagle) gets it
// from acknowledgeNow at once, not when the delayed-ACK timer (at least
// 40 ms) fires.
TEST_F(ConnectTcpTest, AcknowledgeNowSendsADelayedAcknowledgement) {
  auto a = listen();
  auto ours = connectTcp(addrOf(a), 5s);
  ASSERT_TRUE(ours) << ours.error().message();
  tcp::socket peer = a.accept();
  int off = 0;  // delayed acknowledgements from the first segment on
  ASSERT_EQ(::setsockopt(ours->get(), IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off), 0);
  auto unacknowledged = [&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    ::getsockopt(peer.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_unacked;
  };
  asio::write(peer, asio::buffer("x", 1));
  std::vector<PollFd> fds{{ours->get(), POLLIN, 0}};
  ASSERT_EQ(pollSockets(fds, 5000).value_or(0), 1);
  if (unacknowledged() != 1) GTEST_SKIP() << "this system acknowledged at once anyway";
  char c;
  bool eof = false;
  ASSERT_EQ(recvSome(ours->get(), &c, 1, eof).value_or(0), 1u);
  acknowledgeNow(ours->get());
  const auto deadline = std::chrono::steady_clock::now() + 20ms;
  while (unacknowledged() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(unacknowledged(), 0u);
}

// The relay socket's options, read back as the kernel holds them; each
// where the running kernel has it.
TEST_F(ConnectTcpTest, RelaySocketOptionsReachTheKernel) {
  struct Case {
    const char* name;
    void (*set)(SocketFd, int);
    int option;
    int value;
    const char* sysctl;  // a file this kernel has if it has the option
  };
  const Case cases[] = {
      {"limitUnsent", limitUnsent, TCP_NOTSENT_LOWAT, 32 * 1024,
       "/proc/sys/net/ipv4/tcp_notsent_lowat"},
      {"capRetransmitWait", [](SocketFd fd, int ms) { capRetransmitWait(fd, ms, 90000); },
       TCP_RTO_MAX_MS, 2000, "/proc/sys/net/ipv4/tcp_rto_max_ms"},
      // The give-up time the cap would shorten, only where the cap took.
      {"capRetransmitWait's give-up", [](SocketFd fd, int) { capRetransmitWait(fd, 2000, 90000); },
       TCP_USER_TIMEOUT, 90000, "/proc/sys/net/ipv4/tcp_rto_max_ms"},
      // Below what the kernel starts a connection with.
      {"limitReceiveWindow", [](SocketFd fd, int bytes) { limitReceiveWindow(fd, bytes); },
       TCP_WINDOW_CLAMP, 32 * 1024, "/proc/sys/net/ipv4/tcp_rmem"},
  };
  auto a = listen();
  auto ours = connectTcp(addrOf(a), 5s);
  ASSERT_TRUE(ours) << ours.error().message();
  std::string missing;
  for (const Case& c : cases) {
    if (!std::filesystem::exists(c.sysctl)) {
      missing += std::string(" ") + c.name;
      continue;
    }
    c.set(ours->get(), c.value);
    int got = -1;
    socklen_t len = sizeof got;
    ASSERT_EQ(::getsockopt(ours->get(), IPPROTO_TCP, c.option, &got, &len), 0) << c.name;
    EXPECT_EQ(got, c.value) << c.name;
  }
  if (!missing.empty()) GTEST_SKIP() << "this kernel lacks the option of" << missing;
}

// The peer writes `n` bytes, which ours reads to the end.
void pump(tcp::socket& peer, SocketFd ours, size_t n) {
  std::thread writer([&] {
    std::vector<char> data(n, 'x');
    asio::write(peer, asio::buffer(data));
  });
  std::vector<char> buf(64 * 1024);
  for (size_t got = 0; got < n;) {
    std::vector<PollFd> fds{{ours, POLLIN, 0}};
    ASSERT_EQ(pollSockets(fds, 5000).value_or(0), 1);
    bool eof = false;
    auto r = recvSome(ours, buf.data(), buf.size(), eof);
    ASSERT_TRUE(r && !eof);
    got += *r;
  }
  writer.join();
}

TEST_F(ConnectTcpTest, TcpPathCountsWhatWentEachWay) {
  auto a = listen();
  auto ours = connectTcp(addrOf(a), 5s);
  ASSERT_TRUE(ours) << ours.error().message();
  tcp::socket peer = a.accept();
  pump(peer, ours->get(), 300'000);
  std::vector<char> sent(100'000, 'y');
  ASSERT_EQ(::send(ours->get(), sent.data(), sent.size(), 0), 100'000);
  std::vector<char> back(sent.size());
  asio::read(peer, asio::buffer(back));
  auto path = tcpPath(ours->get());
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Linux counts the SYN as acknowledged, Windows may not.
  while (path && path->delivered < sent.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    path = tcpPath(ours->get());
  }
  ASSERT_TRUE(path);
  EXPECT_EQ(path->received, 300'000u);
  EXPECT_NEAR(static_cast<double>(path->delivered), sent.size(), 1);
  EXPECT_EQ(path->inFlight, 0u);
  EXPECT_GT(path->minRtt.count(), 0);
}

// The kernel raises its bound as it tunes the receive buffer; the limit
// brings it down again, and up when it grows.
TEST_F(ConnectTcpTest, LimitReceiveWindowUndoesWhatTuningGrew) {
  auto a = listen();
  auto ours = connectTcp(addrOf(a), 5s);
  ASSERT_TRUE(ours) << ours.error().message();
  tcp::socket peer = a.accept();
  pump(peer, ours->get(), 16 << 20);
  auto clamp = [&] {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(ours->get(), IPPROTO_TCP, TCP_WINDOW_CLAMP, &v, &len);
    return v;
  };
  if (clamp() <= 256 * 1024) GTEST_SKIP() << "receive tuning did not grow: " << clamp();
  limitReceiveWindow(ours->get(), 256 * 1024);
  EXPECT_EQ(clamp(), 256 * 1024);
  limitReceiveWindow(ours->get(), 4 << 20);
  EXPECT_EQ(clamp(), 4 << 20);
}
#endif

}  // namespace
