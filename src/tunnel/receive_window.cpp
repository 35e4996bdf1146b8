#include "tunnel/receive_window.h"

#include <algorithm>

void ReceiveWindow::update(const TcpPath& path, Clock::time_point now) {
  minRtt_ = path.minRtt;
  auto rate = interval_.update(path.received, minRtt_, now);
  if (rate && guard_.counts(*rate, maxRate_)) maxRate_ = std::max(maxRate_, *rate);
}

std::optional<size_t> ReceiveWindow::window() const {
  return pathAllowance(maxRate_, minRtt_, kFloor);
}
