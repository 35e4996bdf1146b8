#pragma once
// The receive window the session offers the relay: 1.5 times the highest
// rate at which it has received, times the path's shortest round trip.
// The relay's CUBIC, given the megabytes that receive tuning offers, grows
// its window until the laptop's downlink queue overflows; a typed echo
// behind that waits the whole queue, and behind a lost segment a round
// trip more. Bounded by what the path carries, the queue holds about half
// a round trip's worth. While the window is the limit, the rate it allows
// measures 1.5 times the last one, so the window keeps up with a faster
// path.
//
// It only grows: a lower bound than one already offered could leave
// segments the relay has sent without room. No window on a path of a few
// milliseconds, whose queue is short anyway.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/sockets.h"
#include "tunnel/interval_rate.h"

class ReceiveWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // Never less than this: the relay's first round trips of a transfer
  // are not held below what TCP starts a connection with.
  static constexpr size_t kFloor = 128 * 1024;

  // What TCP reports on a turn of the session's loop, at `now`.
  void update(const TcpPath& path, Clock::time_point now);
  std::optional<size_t> window() const;

 private:
  IntervalRate interval_;
  StallGuard guard_;
  Clock::duration minRtt_{};  // none before the first turn: no window
  double maxRate_ = 0;        // bytes a second
};
