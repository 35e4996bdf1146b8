/*
 * Turns the end of a context into a timestamp and a wake-up for poll loops, and cuts their
 * timeouts to the grace left.
 */
#include "tunnel/stop.h"

#include <algorithm>

#include "base/durations.h"

StopSignal::StopSignal(const Context& ctx, Waker waker)
    : ctx_(ctx), state_(std::make_shared<State>(std::move(waker))) {
  watch_ = ctx_.onDone([s = state_] {
    {
      std::lock_guard lock(s->mu);
      s->endedAt = Clock::now();
    }
    // Comes after endedAt is set, so a loop woken by it finds ended() true.
    s->waker.wake();
  });
}

std::optional<StopSignal::Clock::time_point> StopSignal::endedAt() const {
  std::lock_guard lock(state_->mu);
  return state_->endedAt;
}

bool StopSignal::ended() const { return endedAt().has_value(); }

SocketFd StopSignal::pollFd() const { return ended() ? kNoSocket : state_->waker.fd(); }

int StopSignal::clamp(int timeoutMs) const {
  auto at = endedAt();
  if (!at) return timeoutMs;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*at + durations().stalledGrace - Clock::now());
  // Never negative: 100 ms into a 300 ms grace, -1 gives 200; past it, 0.
  int grace = static_cast<int>(std::max<int64_t>(0, left.count()));
  return timeoutMs < 0 ? grace : std::min(timeoutMs, grace);
}
