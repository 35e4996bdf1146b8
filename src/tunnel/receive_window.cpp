#include "tunnel/receive_window.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {
constexpr auto kShortestInterval = 1ms;
constexpr auto kNear = 5ms;
constexpr double kGain = 1.5;
// An interval that received less than this share of the best one.
constexpr double kStalled = 0.5;
}  // namespace

void ReceiveWindow::update(const TcpPath& path, Clock::time_point now) {
  minRtt_ = path.minRtt;
  if (!started_) {
    started_ = true;
    intervalStart_ = now;
    intervalReceived_ = path.received;
    return;
  }
  if (now - intervalStart_ < std::max<Clock::duration>(minRtt_, kShortestInterval)) return;
  if (path.received >= intervalReceived_) {
    double secs = std::chrono::duration<double>(now - intervalStart_).count();
    double rate = (path.received - intervalReceived_) / secs;
    // A lost segment holds back what counts as received; its
    // retransmission then brings at once all that arrived behind it.
    const bool spike = afterStall_ && rate > maxRate_;
    afterStall_ = rate < kStalled * maxRate_;
    if (!spike) maxRate_ = std::max(maxRate_, rate);
  }
  intervalStart_ = now;
  intervalReceived_ = path.received;
}

std::optional<size_t> ReceiveWindow::window() const {
  if (!started_ || minRtt_ < kNear) return std::nullopt;
  double bdp = maxRate_ * std::chrono::duration<double>(minRtt_).count();
  return std::max(kFloor, static_cast<size_t>(std::min(kGain * bdp, 1e9)));
}
