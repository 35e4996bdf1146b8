#include "tunnel/send_cap.h"

#include <algorithm>
#include <cstdint>

using namespace std::chrono_literals;

namespace {
// Where the relay is the bottleneck, this much keeps it busy between two
// acknowledgements (256 KB cost a fifth of the throughput on loopback).
// OpenSSH acknowledges every three 32 KB packets consumed, so half of it,
// the limit of a round that measures the path, leaves acknowledgements
// coming too.
constexpr size_t kFloor = 512 * 1024;
// A peer that acknowledges later than that raises the floor after this long
// without an acknowledgement while the cap holds data back.
constexpr auto kStallWait = 250ms;
// The shortest round trip is measured again this often, in a round with
// little outstanding: rounds under the cap include its own queue.
constexpr auto kRttLife = 10s;
}  // namespace

SendCap::SendCap(uint32_t window) : top_(window), floor_(kFloor) {}

size_t SendCap::room(uint32_t window) const {
  size_t outstanding = std::max(top_, window) - window;
  size_t limit = draining_ ? floor_ / 2 : cap_ ? cap_ : SIZE_MAX;
  return limit > outstanding ? std::min<size_t>(window, limit - outstanding) : 0;
}

void SendCap::sent(size_t n, Clock::time_point now) {
  sent_ += n;
  uint64_t outstanding = std::min<uint64_t>(sent_ - acked_, top_);
  if (n > 0 && room(static_cast<uint32_t>(top_ - outstanding)) == 0) heldSince_ = now;
  if (inRound_ || n == 0) return;
  inRound_ = true;
  roundDrains_ = draining_;
  draining_ = false;
  roundEnd_ = sent_;
  roundAcked_ = acked_;
  roundStart_ = now;
}

void SendCap::update(uint32_t window, Clock::time_point now) {
  top_ = std::max(top_, window);
  uint64_t acked = sent_ - std::min<uint64_t>(sent_, top_ - window);
  if (acked <= acked_) return;
  acked_ = acked;
  lastAck_ = now;
  if (inRound_ && acked_ >= roundEnd_) endRound(now);
}

bool SendCap::stalled(uint32_t window) const {
  return window > 0 && sent_ > acked_ && room(window) == 0;
}

// Waited for from the later of the last acknowledgement and the write that
// filled the cap: data left unacknowledged before an idle spell (OpenSSH
// keeps up to three packets' worth) says nothing of a stall.
std::optional<SendCap::Clock::time_point> SendCap::deadline(uint32_t window) const {
  if (!stalled(window)) return std::nullopt;
  return std::max(lastAck_, heldSince_) + kStallWait;
}

void SendCap::check(uint32_t window, Clock::time_point now) {
  auto due = deadline(window);
  if (!due || now < *due) return;
  floor_ = std::min<size_t>(2 * floor_, std::max(top_, window));
  cap_ = std::max(cap_, floor_);
  draining_ = false;  // the round trip is measured another time
  minRttAt_ = now;
  lastAck_ = now;
}

void SendCap::endRound(Clock::time_point now) {
  inRound_ = false;
  auto rtt = std::max<Clock::duration>(now - roundStart_, 1us);
  // A measuring round replaces the shortest round trip, and its age counts
  // from there; what it delivers says nothing of the path's rate.
  if (roundDrains_) {
    minRtt_ = rtt;
    minRttAt_ = now;
    return;
  }
  minRtt_ = std::min(minRtt_, rtt);
  double secs = std::chrono::duration<double>(rtt).count();
  rates_[nextRate_++ % rates_.size()] = (acked_ - roundAcked_) / secs;
  double bdp = *std::max_element(rates_.begin(), rates_.end()) *
               std::chrono::duration<double>(minRtt_).count();
  cap_ = std::max(floor_, static_cast<size_t>(std::min(2 * bdp, 1e9)));
  if (now - minRttAt_ > kRttLife) draining_ = true;
}
