#include "tunnel/send_cap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

using namespace std::chrono_literals;

namespace {

using Clock = SendCap::Clock;

// A path to a relay as OpenSSH's sshd sees it: one bottleneck of `rate`
// bytes a second with `delay` each way, a 2 MB window, and an
// acknowledgement once more than `ackStep` bytes were consumed.
struct Path {
  const char* name;
  Clock::duration delay;
  double rate;
  size_t ackStep = 3 * 32 * 1024;
};

struct Outcome {
  double rate;             // bytes a second delivered in the last two seconds
  size_t mostOutstanding;  // the most written and not yet acknowledged then
};

// A sender with endless data writes what the cap allows, up to 256 KB a
// turn, every 10 us for fourteen seconds: past one measurement of the
// shortest round trip again.
Outcome simulate(const Path& path) {
  constexpr uint32_t kWindow = 2 * 1024 * 1024;
  constexpr Clock::duration kStep = 10us, kLength = 14s, kMeasureFrom = 12s;
  struct InFlight {
    Clock::time_point at;
    size_t bytes;
  };
  SendCap cap(kWindow);
  std::deque<InFlight> data, acks;
  uint32_t window = kWindow;
  size_t consumed = 0, acked = 0, delivered = 0, outstandingPeak = 0;
  const Clock::time_point start{};
  Clock::time_point busyUntil = start;
  for (auto now = start; now < start + kLength; now += kStep) {
    while (!acks.empty() && acks.front().at <= now) {
      window += acks.front().bytes;
      acks.pop_front();
    }
    cap.update(window, now);
    if (auto d = cap.deadline(window); d && *d <= now) cap.check(window, now);
    while (!data.empty() && data.front().at <= now) {
      consumed += data.front().bytes;
      if (now >= start + kMeasureFrom) delivered += data.front().bytes;
      data.pop_front();
      if (consumed - acked > path.ackStep || kWindow - (consumed - acked) < kWindow / 2) {
        acks.push_back({now + path.delay, consumed - acked});
        acked = consumed;
      }
    }
    size_t n = std::min<size_t>(cap.room(window), 256 * 1024);
    for (size_t packet = 0; packet < n; packet += 32 * 1024) {
      size_t bytes = std::min<size_t>(32 * 1024, n - packet);
      busyUntil = std::max(busyUntil, now) + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(bytes / path.rate));
      data.push_back({busyUntil + path.delay, bytes});
    }
    window -= static_cast<uint32_t>(n);
    cap.sent(n, now);
    if (now >= start + kMeasureFrom)
      outstandingPeak = std::max<size_t>(outstandingPeak, kWindow - window);
  }
  double secs = std::chrono::duration<double>(kLength - kMeasureFrom).count();
  return {delivered / secs, outstandingPeak};
}

constexpr size_t kAny = SIZE_MAX;  // the window is the limit

struct Expect {
  Path path;
  double leastRate;        // of the bottleneck's, or of window / round trip
  size_t mostOutstanding;  // bytes
};

TEST(SendCap, FollowsThePath) {
  const Expect cases[] = {
      // The relay itself is the bottleneck: little may wait in front of it.
      {{"loopback", 25us, 500e6}, 0.9, 640 * 1024},
      {{"LAN", 250us, 100e6}, 0.9, 640 * 1024},
      // Far away and slow: the cap grows to the path's bytes in flight.
      {{"WAN", 50ms, 10e6}, 0.9, kAny},
      {{"slow WAN", 50ms, 2e6}, 0.9, 1024 * 1024},
      // Far away and fast: the window is the limit, as with no cap.
      {{"distant", 50ms, 200e6}, 0.9, kAny},
      // A peer that acknowledges only half its window keeps its rate.
      {{"coarse acknowledgements", 25us, 500e6, 1024 * 1024}, 0.9, kAny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.name);
    auto roundTrip = std::chrono::duration<double>(2 * c.path.delay).count();
    double best = std::min(c.path.rate, 2 * 1024 * 1024 / roundTrip);
    auto got = simulate(c.path);
    EXPECT_GE(got.rate, c.leastRate * best);
    EXPECT_LE(got.mostOutstanding, c.mostOutstanding);
  }
}

// A relay that stops acknowledging while the cap leaves no room gets more
// after a wait, in case it waits for more before it acknowledges.
TEST(SendCap, ALateAcknowledgementRaisesTheCapAfterAWait) {
  constexpr uint32_t kWindow = 2 * 1024 * 1024;
  SendCap cap(kWindow);
  uint32_t window = kWindow;
  Clock::time_point now{};
  auto write = [&] {
    size_t n = cap.room(window);
    window -= static_cast<uint32_t>(n);
    cap.sent(n, now);
  };
  auto ackAll = [&](Clock::duration after) {
    now += after;
    window = kWindow;
    cap.update(window, now);
  };
  write();  // the measuring round: a short round trip
  ackAll(100us);
  write();  // a slow one: the cap comes down to its floor
  ackAll(10ms);
  // What an idle spell leaves unacknowledged (OpenSSH acknowledges every
  // 96 KB) is no stall: the wait starts when the cap is full.
  cap.sent(20 * 1024, now);
  window -= 20 * 1024;
  now += 1s;
  write();
  ASSERT_GT(window, 0u);
  ASSERT_EQ(cap.room(window), 0u);
  auto due = cap.deadline(window);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, now + 250ms);
  cap.check(window, *due - 1ms);
  EXPECT_EQ(cap.room(window), 0u);
  cap.check(window, *due);
  EXPECT_GT(cap.room(window), 0u);
}

}  // namespace
