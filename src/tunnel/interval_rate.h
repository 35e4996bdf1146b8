#pragma once
// The rate of a byte count TCP reports (acknowledged, received), over
// intervals at least a shortest round trip long: shorter ones would
// measure the kernel's batching, not the path; and what a path of that
// rate may hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class IntervalRate {
 public:
  using Clock = std::chrono::steady_clock;

  // The rate in bytes a second of the interval that ends at `now`, if
  // one does; the next begins there.
  std::optional<double> update(uint64_t bytes, Clock::duration minRtt, Clock::time_point now);

 private:
  bool started_ = false;
  Clock::time_point start_;
  uint64_t startBytes_ = 0;
};

// A lost segment holds back what counts as received; its retransmission
// then counts at once all that arrived behind it. The receiver does not see
// the sender's retransmissions, so the interval after one that measured
// well below the best is no rate of the path if it measures above the best.
class StallGuard {
 public:
  bool counts(double rate, double best) {
    const bool spike = afterStall_ && rate > best;
    afterStall_ = rate < kStalled * best;
    return !spike;
  }

 private:
  static constexpr double kStalled = 0.5;
  bool afterStall_ = false;
};

// 1.5 times the path's bandwidth-delay product, at least `floor`; nothing
// for a path of a few milliseconds.
std::optional<size_t> pathAllowance(double rate, std::chrono::steady_clock::duration minRtt,
                                    size_t floor);
