#include "tunnel/interval_rate.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {
// A relay this near (a LAN, loopback) has no deep queue in between, and a
// recheck a millisecond later would idle the path for most of that
// millisecond.
constexpr auto kNear = 5ms;
// Half a round trip's worth queued at the bottleneck: margin for a rate
// measured low, while a queue as short as one round trip (100 ms on a
// 1.5 MB/s uplink) never overflows. Twice the rate was at that edge: it
// lost packets as CUBIC alone does, and each loss cost more throughput.
constexpr double kGain = 1.5;
}  // namespace

std::optional<double> IntervalRate::update(uint64_t bytes, Clock::duration minRtt,
                                           Clock::time_point now) {
  if (!started_ || bytes < startBytes_) {
    started_ = true;
    start_ = now;
    startBytes_ = bytes;
    return std::nullopt;
  }
  if (now - start_ < std::max<Clock::duration>(minRtt, 1ms)) return std::nullopt;
  const double rate = (bytes - startBytes_) / std::chrono::duration<double>(now - start_).count();
  start_ = now;
  startBytes_ = bytes;
  return rate;
}

std::optional<size_t> pathAllowance(double rate, std::chrono::steady_clock::duration minRtt,
                                    size_t floor) {
  if (minRtt < kNear) return std::nullopt;
  const double bdp = rate * std::chrono::duration<double>(minRtt).count();
  return std::max(floor, static_cast<size_t>(std::min(kGain * bdp, 1e9)));
}
