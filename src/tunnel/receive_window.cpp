#include "tunnel/receive_window.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {
constexpr auto kNear = 5ms;
constexpr double kGain = 1.5;
}  // namespace

void ReceiveWindow::update(const TcpPath& path, Clock::time_point now) {
  started_ = true;
  minRtt_ = path.minRtt;
  auto rate = interval_.update(path.received, minRtt_, now);
  if (rate && guard_.counts(*rate, maxRate_)) maxRate_ = std::max(maxRate_, *rate);
}

std::optional<size_t> ReceiveWindow::window() const {
  if (!started_ || minRtt_ < kNear) return std::nullopt;
  double bdp = maxRate_ * std::chrono::duration<double>(minRtt_).count();
  return std::max(kFloor, static_cast<size_t>(std::min(kGain * bdp, 1e9)));
}
