#pragma once
// How the tunnel's poll loops learn that the action's context has ended,
// and how long an exchange with the relay may still take after that: a
// relay that stops answering gets durations().stalledGrace, then the
// exchange is given up so that Stop returns within seconds.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "platform/sockets.h"

class StopSignal {
 public:
  StopSignal(const Context& ctx, Waker waker);

  const Context& ctx() const { return ctx_; }
  bool ended() const;
  // Readable once the context has ended; kNoSocket when it already has.
  SocketFd pollFd() const;
  // `timeoutMs` (-1: none) cut to what is left of the grace once the
  // context has ended.
  int clamp(int timeoutMs) const;
  bool graceOver() const { return clamp(-1) == 0; }

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    explicit State(Waker w) : waker(std::move(w)) {}
    std::mutex mu;
    std::optional<Clock::time_point> endedAt;
    Waker waker;
  };
  std::optional<Clock::time_point> endedAt() const;

  Context ctx_;
  std::shared_ptr<State> state_;
  Context::Registration watch_;
};
