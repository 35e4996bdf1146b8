#include "tunnel/path_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

using namespace std::chrono_literals;

namespace {

using Clock = PathBudget::Clock;
constexpr size_t kPacket = 1448;

TcpPath path(uint64_t delivered, uint64_t inFlight, Clock::duration rtt, uint32_t unsent = 0,
             uint64_t retransmitted = 0) {
  return {.delivered = delivered,
          .inFlight = static_cast<uint32_t>(inFlight),
          .unsent = unsent,
          .minRtt = std::chrono::duration_cast<std::chrono::microseconds>(rtt),
          .retransmitted = retransmitted};
}

// A bottleneck of `rate` bytes a second with an unbounded queue, and a
// shortest round trip of `rtt`.
struct Link {
  const char* name;
  double rate;
  Clock::duration rtt;
};

struct Outcome {
  double rate;        // bytes a second delivered in the last two seconds
  size_t mostFlying;  // the most in flight then
  size_t mostQueued;  // the most waiting at the bottleneck from 4 s on
};

// A sender with endless data (but for a pause of two round trips at 5 s,
// if asked) reads what the budget allows, at most 64 KB a turn, every
// 100 us for ten seconds. TCP's window starts at ten packets and grows by
// what is acknowledged: the queue never overflows, so only the budget
// stops it.
Outcome simulate(const Link& link, bool pause = false) {
  constexpr Clock::duration kStep = 100us, kLength = 10s, kMeasureFrom = 8s;
  PathBudget budget;
  std::deque<Clock::time_point> acks;  // one a packet, in order
  const Clock::time_point t0{};
  const auto pauseFrom = t0 + 5s, pauseTo = pauseFrom + 2 * link.rtt;
  Clock::time_point linkFree = t0;
  uint64_t delivered = 0, deliveredAtMeasure = 0;
  size_t mostFlying = 0, mostQueued = 0, window = 10;
  for (auto now = t0; now < t0 + kLength; now += kStep) {
    while (!acks.empty() && acks.front() <= now) {
      acks.pop_front();
      delivered += kPacket;
      ++window;
    }
    budget.update(path(delivered, acks.size() * kPacket, link.rtt), now);
    if (now >= t0 + kMeasureFrom) {
      if (deliveredAtMeasure == 0) deliveredAtMeasure = delivered;
      mostFlying = std::max(mostFlying, acks.size() * kPacket);
    }
    if (now >= t0 + 4s && linkFree > now) {
      const double queued = std::chrono::duration<double>(linkFree - now).count() * link.rate;
      mostQueued = std::max(mostQueued, static_cast<size_t>(queued));
    }
    if (pause && now >= pauseFrom && now < pauseTo) continue;
    const size_t read = std::min<size_t>(budget.room(), 64 * 1024);
    size_t sent = 0;
    for (; sent < read && acks.size() < window; sent += kPacket) {
      auto serve = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(kPacket / link.rate));
      linkFree = std::max(linkFree, now) + serve;
      acks.push_back(linkFree + link.rtt);
    }
    budget.took(sent);
  }
  double secs = std::chrono::duration<double>(kLength - kMeasureFrom).count();
  return {(delivered - deliveredAtMeasure) / secs, mostFlying, mostQueued};
}

double bdpOf(const Link& link) {
  return link.rate * std::chrono::duration<double>(link.rtt).count();
}

class PathBudgetLinks : public testing::TestWithParam<Link> {};

// The link stays full, and what waits in its queue stays within about half
// a round trip (1.5 times the bandwidth-delay product in flight, one read
// more).
TEST_P(PathBudgetLinks, KeepsTheLinkFullAndItsQueueShort) {
  const Link& link = GetParam();
  Outcome o = simulate(link);
  double bdp = bdpOf(link);
  EXPECT_GE(o.rate, 0.97 * link.rate);
  EXPECT_LE(o.mostFlying, std::max<double>(1.5 * bdp, PathBudget::kMin) + 64 * 1024 + 2 * kPacket);
}

// After a pause everything in flight is acknowledged and the whole budget
// is free at once: sent at once it would queue as much at the bottleneck,
// more than a queue of one round trip holds. Paced, the queue stays within
// what the budget keeps beyond the path's own, and a burst.
TEST_P(PathBudgetLinks, ResumesWithoutABurst) {
  const Link& link = GetParam();
  Outcome o = simulate(link, true);
  const double bdp = bdpOf(link), allowance = std::max<double>(1.5 * bdp, PathBudget::kMin);
  const double burst = std::max<double>(allowance / 8, PathBudget::kQuantum);
  EXPECT_GE(o.rate, 0.97 * link.rate);
  EXPECT_LE(o.mostQueued, allowance - bdp + burst + 2 * kPacket);
}

INSTANTIATE_TEST_SUITE_P(Links, PathBudgetLinks,
                         testing::Values(Link{"uplink_4g", 1.43e6, 100ms},
                                         Link{"uplink_fibre", 9.5e6, 40ms},
                                         Link{"uplink_dsl", 0.5e6, 30ms}),
                         [](const testing::TestParamInfo<Link>& p) {
                           return std::string(p.param.name);
                         });

// Feeds `turns` turns 1 ms apart, delivering `perTurn` bytes with `inFlight`.
struct Feeder {
  PathBudget budget;
  Clock::time_point now{};
  uint64_t delivered = 0;
  uint64_t retransmitted = 0;

  void run(int turns, uint64_t perTurn, uint32_t inFlight, Clock::duration rtt = 10ms) {
    for (int i = 0; i < turns; ++i) {
      now += 1ms;
      delivered += perTurn;
      budget.update(path(delivered, inFlight, rtt, 0, retransmitted), now);
    }
  }
};

// Typing, or a page's rounds (100 KB in flight at 5 MB/s, on a path that
// carries more): neither says what the path carries.
TEST(PathBudget, NoneUntilTheConnectionWasBusy) {
  for (auto [perTurn, inFlight] : {std::pair{100u, 2'000u}, std::pair{5'000u, 100'000u}}) {
    Feeder f;
    f.run(500, perTurn, inFlight);
    EXPECT_FALSE(f.budget.budget());
    EXPECT_TRUE(f.budget.allows());
    EXPECT_FALSE(f.budget.recheck());
  }
}

TEST(PathBudget, HalfAgainTheRateTimesTheShortestRoundTrip) {
  Feeder f;
  f.run(100, 10'000, 200'000);  // 10 MB/s, 10 ms: 100 KB a round trip
  ASSERT_TRUE(f.budget.budget());
  EXPECT_NEAR(static_cast<double>(*f.budget.budget()), 150'000, 2'000);
  EXPECT_FALSE(f.budget.allows());  // 200 KB in flight: past the budget
  EXPECT_EQ(f.budget.recheck(), std::optional<Clock::duration>(1250us));
}

// Written and not yet sent leaves the socket whatever is read next: it
// counts as if in flight.
TEST(PathBudget, UnsentCountsAsInFlight) {
  Feeder f;
  f.run(100, 20'000, 265'000);  // a budget of 300 KB
  ASSERT_TRUE(f.budget.allows());
  EXPECT_NEAR(static_cast<double>(f.budget.room()), 35'000, 2'000);
  f.budget.update(path(f.delivered, 265'000, 10ms, 20'000), f.now + 1ms);
  EXPECT_FALSE(f.budget.allows());  // less than a quantum left
}

// A lost segment: nothing counts as delivered until its retransmission
// arrives (two shortest round trips with a full queue), then all that came
// behind it at once. Neither says what the path carries (here 10 MB/s,
// 10 ms), with a budget from before or without one (a transfer that starts
// in a page's losses).
TEST(PathBudget, NoRateNearARetransmission) {
  for (bool measuredBefore : {true, false}) {
    SCOPED_TRACE(measuredBefore);
    Feeder f;
    f.run(1, 0, 200'000);  // the first interval starts
    if (measuredBefore) f.run(100, 10'000, 200'000);
    const auto before = f.budget.budget();
    f.retransmitted += kPacket;
    f.run(20, 0, 200'000);
    f.run(10, 40'000, 200'000);  // 40 MB/s for one round trip
    EXPECT_EQ(f.budget.budget(), before);
    f.run(100, 10'000, 200'000);
    ASSERT_TRUE(f.budget.budget());
    EXPECT_NEAR(static_cast<double>(*f.budget.budget()), 150'000, 2'000);
  }
}

// TCP's window doubling each round trip measures TCP, not the path (here
// 10 MB/s, 10 ms): what was sent in slow start sets no budget.
TEST(PathBudget, SlowStartIsNoRate) {
  Feeder f;
  f.run(10, 4'000, 40'000);  // 4 MB/s
  f.run(10, 8'000, 80'000);
  f.run(1, 10'000, 160'000);  // the path full, a queue behind it
  EXPECT_FALSE(f.budget.budget());
  f.run(50, 10'000, 160'000);
  ASSERT_TRUE(f.budget.budget());
  EXPECT_NEAR(static_cast<double>(*f.budget.budget()), 150'000, 2'000);
}

// Loopback or a LAN: whatever it carries, nothing is held back.
TEST(PathBudget, NoneForANearRelay) {
  Feeder f;
  f.run(100, 1'000'000, 10'000'000, 1ms);  // 1 GB/s, 10 MB in flight
  EXPECT_FALSE(f.budget.budget());
  EXPECT_TRUE(f.budget.allows());
}

TEST(PathBudget, NeverBelowItsFloor) {
  Feeder f;
  f.run(100, 100, 2 * PathBudget::kMin);  // busy, but slow: 100 KB/s
  EXPECT_EQ(f.budget.budget(), std::optional<size_t>(PathBudget::kMin));
  f.run(1, 100, PathBudget::kMin - PathBudget::kQuantum);
  EXPECT_EQ(f.budget.room(), PathBudget::kQuantum);
}

// At its floor the budget keeps less than the floor in flight, and those
// intervals still measure the path: a faster one raises it.
TEST(PathBudget, RisesFromItsFloor) {
  Feeder f;
  f.run(100, 100, 2 * PathBudget::kMin);  // busy, but slow: the floor
  ASSERT_EQ(f.budget.budget(), std::optional<size_t>(PathBudget::kMin));
  f.run(100, 6'000, PathBudget::kMin - PathBudget::kQuantum);  // 6 MB/s, 10 ms
  ASSERT_TRUE(f.budget.budget());
  EXPECT_NEAR(static_cast<double>(*f.budget.budget()), 90'000, 2'000);
}

// Typing after a transfer keeps what the transfer measured; a path that
// carries less while busy lowers it once its last faster intervals are gone.
TEST(PathBudget, QuietIntervalsKeepTheRateBusyOnesRenewIt) {
  Feeder f;
  f.run(100, 10'000, 200'000);
  auto measured = f.budget.budget();
  f.run(1000, 10, 1000);
  EXPECT_EQ(f.budget.budget(), measured);
  f.run(200, 5'000, 200'000);  // 5 MB/s while busy: 50 KB a round trip
  ASSERT_TRUE(f.budget.budget());
  EXPECT_NEAR(static_cast<double>(*f.budget.budget()), 75'000, 2'000);
}

// Reads are paced at the budget per shortest round trip, in bursts of an
// eighth of the budget, none smaller than a quantum: here 600 KB per 40 ms
// (a quantum each 2.2 ms), 75 KB at once. The loop looks again when the
// next quantum is due.
TEST(PathBudget, PacedAtTheBudgetPerRoundTrip) {
  Feeder f;
  f.run(200, 10'000, 800'000, 40ms);
  ASSERT_TRUE(f.budget.budget());
  const double burst = *f.budget.budget() / 8.0;
  const auto quantumDue = 2200us;
  size_t taken = 0, largest = 0;
  for (int i = 0; i < 80; ++i) {
    f.now += 1ms;
    f.budget.update(path(f.delivered, 0, 40ms), f.now);  // all acknowledged
    const size_t room = f.budget.room();
    if (room == 0) {
      ASSERT_TRUE(f.budget.recheck());
      EXPECT_GE(*f.budget.recheck(), Clock::duration(1ms));
      EXPECT_LE(*f.budget.recheck(), quantumDue);
    } else {
      EXPECT_GE(room, PathBudget::kQuantum);
    }
    largest = std::max(largest, room);
    taken += room;
    f.budget.took(room);
  }
  EXPECT_LE(static_cast<double>(largest), burst + 1);
  EXPECT_NEAR(static_cast<double>(taken), 1'200'000, 80'000);
}

TEST(PathBudget, RecheckWithinItsBounds) {
  for (auto [rtt, want] :
       {std::pair{200ms, Clock::duration(20ms)}, std::pair{6ms, Clock::duration(1ms)}}) {
    Feeder f;
    f.run(1000, 100'000, 100'000'000, rtt);  // 100 MB/s, far more in flight
    ASSERT_FALSE(f.budget.allows());
    EXPECT_EQ(f.budget.recheck(), std::optional<Clock::duration>(want));
  }
}

}  // namespace
