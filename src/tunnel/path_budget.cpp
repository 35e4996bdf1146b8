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
  if (rateCount_ == 0) return std::nullopt;
  return pathAllowance(maxRate(), minRtt_, kMin);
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
