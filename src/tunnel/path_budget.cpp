#include "tunnel/path_budget.h"

#include <algorithm>
#include <cstdint>

using namespace std::chrono_literals;

namespace {
// Below this in flight at any turn of an interval, the sender, not the
// path, may have limited its rate. Half the floor: a budget at its floor
// holds less than the floor in flight at times, and if that made no
// interval busy, nothing could ever raise it (a download on a 10 MB/s
// link stayed at 64 KB a round trip, 1.8 MB/s, once slow intervals had
// brought the budget there).
constexpr uint32_t kBusy = PathBudget::kMin / 2;
constexpr auto kRecheckMin = 1ms, kRecheckMax = 20ms;
// A relay this near (a LAN, loopback) has no deep queue in between, and a
// recheck a millisecond later would idle the path for most of that
// millisecond: no budget there.
constexpr auto kNear = 5ms;
// Half a round trip's worth queued at the bottleneck: margin for a rate
// measured low, while a queue as short as one round trip (100 ms on a
// 1.5 MB/s uplink) never overflows. Twice the rate was at that edge: it
// lost packets as CUBIC alone does, and each loss cost more throughput.
constexpr double kGain = 1.5;
}  // namespace

void PathBudget::update(const TcpPath& path, Clock::time_point now) {
  committed_ = static_cast<uint64_t>(path.inFlight) + path.unsent;
  minRtt_ = path.minRtt;
  busy_ = busy_ && path.inFlight >= kBusy;
  if (auto rate = interval_.update(path.delivered, minRtt_, now)) {
    if (busy_ && guard_.counts(*rate, maxRate())) rates_[rateCount_++ % rates_.size()] = *rate;
    busy_ = true;
  }
}

double PathBudget::maxRate() const { return *std::max_element(rates_.begin(), rates_.end()); }

std::optional<size_t> PathBudget::budget() const {
  if (rateCount_ == 0 || minRtt_ < kNear) return std::nullopt;
  double bdp = maxRate() * std::chrono::duration<double>(minRtt_).count();
  return std::max(kMin, static_cast<size_t>(std::min(kGain * bdp, 1e9)));
}

size_t PathBudget::room() const {
  auto b = budget();
  if (!b) return SIZE_MAX;
  return committed_ + kQuantum <= *b ? *b - committed_ : 0;
}

std::optional<PathBudget::Clock::duration> PathBudget::recheck() const {
  if (allows()) return std::nullopt;
  return std::clamp<Clock::duration>(minRtt_ / 8, kRecheckMin, kRecheckMax);
}
