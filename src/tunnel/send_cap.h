#pragma once
// How much of one channel's data may be on its way to the relay: written
// and not yet acknowledged by a window adjustment. The relay's window alone
// (2 MB from OpenSSH) lets that much queue ahead of every other channel's
// reply where the path is fast and the relay itself is the bottleneck
// (loopback, a LAN): the data waits in the relay's receive buffer. The cap
// follows the path instead: twice the channel's best delivery rate times its
// shortest round trip (measured with at most half the floor outstanding, so
// on a slow path it includes that queue), at least a floor. On a distant
// path it stays at or above the window.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class SendCap {
 public:
  using Clock = std::chrono::steady_clock;

  // `window`: the peer's window before anything was written.
  explicit SendCap(uint32_t window);
  // What may be written now, given the peer's window.
  size_t room(uint32_t window) const;
  // `n` bytes were written to the channel at `now`.
  void sent(size_t n, Clock::time_point now);
  // The peer's window as it stands at `now`, after reading from the relay.
  void update(uint32_t window, Clock::time_point now);
  // When check() must run if no acknowledgement comes: the cap leaves no
  // room and the peer might wait for more before it acknowledges.
  std::optional<Clock::time_point> deadline(uint32_t window) const;
  void check(uint32_t window, Clock::time_point now);

 private:
  bool stalled(uint32_t window) const;
  void endRound(Clock::time_point now);

  uint32_t top_;  // the largest window seen: nothing outstanding
  uint64_t sent_ = 0;
  uint64_t acked_ = 0;
  Clock::time_point lastAck_;
  Clock::time_point heldSince_;  // the last write that left no room
  // A round: from a write until the peer acknowledges its last byte.
  bool inRound_ = false;
  // The next round starts with little outstanding, to measure the path.
  bool draining_ = true;
  bool roundDrains_ = false;  // the current round started so
  uint64_t roundEnd_ = 0;
  uint64_t roundAcked_ = 0;
  Clock::time_point roundStart_;
  Clock::duration minRtt_ = Clock::duration::max();
  Clock::time_point minRttAt_;
  std::array<double, 8> rates_{};  // bytes per second, of the last rounds
  size_t nextRate_ = 0;
  size_t floor_;
  // None until a round after the first, measuring, one ends: the window
  // alone limits a channel's first two round trips.
  size_t cap_ = 0;
};
