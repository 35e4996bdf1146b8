#include "tunnel/receive_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

using namespace std::chrono_literals;

namespace {

using Clock = ReceiveWindow::Clock;
constexpr size_t kPacket = 1448;

TcpPath received(uint64_t bytes, Clock::duration rtt) {
  TcpPath p;
  p.minRtt = std::chrono::duration_cast<std::chrono::microseconds>(rtt);
  p.received = bytes;
  return p;
}

struct Link {
  const char* name;
  double rate;  // bytes a second at the bottleneck
  Clock::duration rtt;
};

struct Outcome {
  double rate;        // bytes a second received in the last two seconds
  size_t mostFlying;  // the most the relay had in flight then
};

// The relay always has data and a congestion window that never stops it
// (the queue is unbounded): only the offered window does. Turns every
// 100 us for ten seconds; the window read at a turn holds from then on.
Outcome simulate(const Link& link) {
  constexpr Clock::duration kStep = 100us, kLength = 10s, kMeasureFrom = 8s;
  ReceiveWindow rw;
  struct Packet {
    Clock::time_point arrives, acked;
  };
  std::deque<Packet> flying, arriving;
  const Clock::time_point t0{};
  Clock::time_point linkFree = t0;
  const auto serve = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(kPacket / link.rate));
  uint64_t got = 0, gotAtMeasure = 0;
  size_t mostFlying = 0;
  for (auto now = t0; now < t0 + kLength; now += kStep) {
    while (!arriving.empty() && arriving.front().arrives <= now) {
      arriving.pop_front();
      got += kPacket;
    }
    while (!flying.empty() && flying.front().acked <= now) flying.pop_front();
    rw.update(received(got, link.rtt), now);
    const size_t window = rw.window().value_or(0);
    while ((flying.size() + 1) * kPacket <= window) {
      linkFree = std::max(linkFree, now) + serve;
      Packet p{linkFree + link.rtt / 2, linkFree + link.rtt};
      flying.push_back(p);
      arriving.push_back(p);
    }
    if (now >= t0 + kMeasureFrom) {
      if (gotAtMeasure == 0) gotAtMeasure = got;
      mostFlying = std::max(mostFlying, flying.size() * kPacket);
    }
  }
  double secs = std::chrono::duration<double>(kLength - kMeasureFrom).count();
  return {(got - gotAtMeasure) / secs, mostFlying};
}

class ReceiveWindowLinks : public testing::TestWithParam<Link> {};

// The downlink stays full, and its queue within about half a round trip.
TEST_P(ReceiveWindowLinks, KeepsTheLinkFullAndItsQueueShort) {
  const Link& link = GetParam();
  Outcome o = simulate(link);
  double bdp = link.rate * std::chrono::duration<double>(link.rtt).count();
  EXPECT_GE(o.rate, 0.97 * link.rate);
  EXPECT_LE(o.mostFlying, std::max<double>(1.5 * bdp, ReceiveWindow::kFloor) + kPacket);
}

INSTANTIATE_TEST_SUITE_P(Links, ReceiveWindowLinks,
                         testing::Values(Link{"downlink_4g", 1.43e6, 100ms},
                                         Link{"downlink_fibre", 9.5e6, 40ms},
                                         Link{"downlink_dsl", 2e6, 30ms}),
                         [](const testing::TestParamInfo<Link>& p) {
                           return std::string(p.param.name);
                         });

// Feeds turns 1 ms apart, `perTurn` bytes received at each.
struct Feeder {
  ReceiveWindow rw;
  Clock::time_point now{};
  uint64_t got = 0;

  void run(int turns, uint64_t perTurn, Clock::duration rtt = 10ms) {
    for (int i = 0; i < turns; ++i) {
      now += 1ms;
      got += perTurn;
      rw.update(received(got, rtt), now);
    }
  }
};

TEST(ReceiveWindow, HalfAgainTheBestRateTimesTheShortestRoundTrip) {
  Feeder f;
  f.run(1, 0);
  EXPECT_EQ(f.rw.window(), std::optional<size_t>(ReceiveWindow::kFloor));
  f.run(100, 20'000);  // 20 MB/s, 10 ms: 200 KB a round trip
  ASSERT_TRUE(f.rw.window());
  EXPECT_NEAR(static_cast<double>(*f.rw.window()), 300'000, 3'000);
}

// A smaller window than one offered could leave what the relay already
// sent without room; a path that got slower keeps its window.
TEST(ReceiveWindow, OnlyGrows) {
  Feeder f;
  f.run(100, 20'000);
  auto offered = f.rw.window();
  f.run(100, 5'000);
  f.run(100, 0);
  EXPECT_EQ(f.rw.window(), offered);
}

// A lost segment: nothing counts as received for a round trip, then its
// retransmission brings all that came behind it at once.
TEST(ReceiveWindow, TheBurstAfterALossIsNoRate) {
  Feeder f;
  f.run(100, 10'000);  // 10 MB/s: 150 KB
  auto measured = f.rw.window();
  f.run(10, 0);
  f.run(10, 20'000);
  f.run(100, 10'000);
  EXPECT_EQ(f.rw.window(), measured);
}

TEST(ReceiveWindow, NoneForANearRelay) {
  Feeder f;
  f.run(100, 1'000'000, 1ms);
  EXPECT_FALSE(f.rw.window());
}

}  // namespace
