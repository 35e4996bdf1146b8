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
// An interval whose in flight grew this much was TCP's slow start, whose
// window doubles each round trip (under a budget in flight grows by half
// at most): TCP's window set its rate, not the path. And before there is
// a budget, an interval counts only with kFirstBusy in flight throughout.
// A page's rounds and a connection's first round trips measure TCP's
// window: a budget from them was a fraction of the path's, paced the
// page's later rounds and held a download after the page below a 10 MB/s
// link for its first 0.3 s.
constexpr uint32_t kFirstBusy = PathBudget::kMin * 2;
constexpr double kSlowStart = 1.75;
// A lost segment holds back what counts as acknowledged until its
// retransmission arrives, and the acknowledgement of that releases at once
// all that came behind it: a rate of several times the path's. It comes a
// round trip after the retransmission, and a full queue makes that round
// trip twice the shortest. So an interval counts only with nothing sent
// again in it and the two before. After a page's losses, the download that
// followed took its first budget from that burst (3.9 MB/s on a 1.5 MB/s
// link): no bound for two seconds, and a second round of losses.
constexpr int kClean = 3;
constexpr auto kRecheckMin = 1ms, kRecheckMax = 20ms;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
}  // namespace

void PathBudget::update(const TcpPath& path, Clock::time_point now) {
  committed_ = static_cast<uint64_t>(path.inFlight) + path.unsent;
  minRtt_ = path.minRtt;
  leastInFlight_ = std::min(leastInFlight_, path.inFlight);
  if (auto rate = interval_.update(path.delivered, minRtt_, now)) {
    const uint32_t least = rateCount_ == 0 ? kFirstBusy : kBusy;
    const bool busy =
        leastInFlight_ >= least && path.inFlight < kSlowStart * static_cast<double>(leastInFlight_);
    cleanIntervals_ = path.retransmitted == retransmitted_ ? cleanIntervals_ + 1 : 0;
    if (busy && cleanIntervals_ >= kClean) rates_[rateCount_++ % rates_.size()] = *rate;
    leastInFlight_ = path.inFlight;
    retransmitted_ = path.retransmitted;
  }
  pace(now);
}

// The burst is what the pace earns in an eighth of a round trip, when the
// loop looks again at the latest, and at least a quantum.
void PathBudget::pace(Clock::time_point now) {
  if (const auto b = budget()) {
    const double burst = std::max<double>(*b / 8.0, kQuantum);
    paced_ = std::min(burst, paced_ + paceRate(*b) * seconds(now - lastTurn_));
  }
  lastTurn_ = now;
}

// Bytes a second: the budget per shortest round trip.
double PathBudget::paceRate(size_t budget) const {
  return static_cast<double>(budget) / seconds(minRtt_);
}

double PathBudget::maxRate() const { return *std::max_element(rates_.begin(), rates_.end()); }

std::optional<size_t> PathBudget::budget() const {
  if (rateCount_ == 0) return std::nullopt;
  return pathAllowance(maxRate(), minRtt_, kMin);
}

size_t PathBudget::room() const {
  auto b = budget();
  if (!b) return SIZE_MAX;
  if (full(*b) || paced_ < kQuantum) return 0;
  return std::min(*b - committed_, static_cast<size_t>(paced_));
}

// Acknowledgements come when they come; the pace's next quantum is due at
// a known time.
std::optional<PathBudget::Clock::duration> PathBudget::recheck() const {
  if (allows()) return std::nullopt;
  const auto b = budget();
  auto wait = std::chrono::duration_cast<Clock::duration>(minRtt_ / 8);
  if (!full(*b))
    wait = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>((kQuantum - paced_) / paceRate(*b)));
  return std::clamp<Clock::duration>(wait, kRecheckMin, kRecheckMax);
}
