#pragma once
// How much of the relay connection may be in flight (sent and not yet
// acknowledged by TCP) or in its socket unsent, before the session reads
// more from its targets: 1.5 times the path's delivery rate times its
// shortest round trip, so a transfer ramps up by half again each round
// trip. CUBIC alone grows its window until the bottleneck's queue
// overflows; a reply written behind that waits the whole queue, and behind
// a lost segment a round trip more. Under the budget the queue holds about
// half a round trip's worth.
//
// Reads are also paced: the budget per shortest round trip, in bursts of
// an eighth of it. When a retransmission fills a hole, or a transfer
// starts soon after another, the whole budget is free at once; written at
// once, all of it would wait in the bottleneck's queue, more than a queue
// of one round trip holds (a download on a 1.5 MB/s link lost 20 segments
// that way in each of its first three round trips).
//
// The rate is the highest of the last intervals (each at least a shortest
// round trip long) in which the connection was busy, with at least kMin/2
// in flight at every turn (twice kMin for the first), and not in slow
// start. Other intervals (typing, a page's bursts and pauses, TCP's window
// doubling) say what was sent, not what the path can carry, and are not
// counted, nor is one within two intervals of a retransmission (whose
// acknowledgement counts at once all that waited behind the hole). No
// budget until a busy interval has ended (a transfer starts as TCP starts
// it), nor on a path of a few milliseconds.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/sockets.h"
#include "tunnel/interval_rate.h"

class PathBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // Never less than this: a rate measured low (after a stall) still lets
  // a transfer ramp up within a few round trips.
  static constexpr size_t kMin = 64 * 1024;
  // The least a read takes. Each read leaves as its own SSH packet and
  // ends in a short TCP segment: with 16 KB reads a download's segments
  // averaged 1,390 bytes against ssh's 1,447 (0.3 % of a 1.5 MB/s link
  // in packet and SSH framing), with 32 KB 1,427.
  static constexpr size_t kQuantum = 32 * 1024;

  // What TCP reports on a turn of the session's loop, at `now`.
  void update(const TcpPath& path, Clock::time_point now);
  // How much more the session may read from its targets now: none while
  // less than kQuantum is left; SIZE_MAX without a budget.
  size_t room() const;
  // The session read `bytes` from its targets since the last update.
  void took(size_t bytes) { paced_ -= static_cast<double>(bytes); }
  bool allows() const { return room() > 0; }
  // While it does not: how soon to look again (acknowledgements wake no
  // poll).
  std::optional<Clock::duration> recheck() const;
  std::optional<size_t> budget() const;

 private:
  double maxRate() const;
  double paceRate(size_t budget) const;
  // Less than a quantum left of the budget.
  bool full(size_t budget) const { return committed_ + kQuantum > budget; }
  void pace(Clock::time_point now);

  IntervalRate interval_;
  uint64_t retransmitted_ = 0;           // at the start of this interval
  int cleanIntervals_ = 0;               // in a row, with nothing sent again
  uint32_t leastInFlight_ = UINT32_MAX;  // at a turn of this interval
  uint64_t committed_ = 0;               // in flight and unsent
  Clock::duration minRtt_{};
  std::array<double, 8> rates_{};  // bytes a second, of the last busy intervals
  size_t rateCount_ = 0;
  // What the pace allows now, bytes; full when a budget first applies.
  double paced_ = std::numeric_limits<double>::infinity();
  Clock::time_point lastTurn_{};
};
