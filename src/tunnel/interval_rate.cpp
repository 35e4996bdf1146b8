#include "tunnel/interval_rate.h"

#include <algorithm>

using namespace std::chrono_literals;

std::optional<double> IntervalRate::update(uint64_t bytes, Clock::duration minRtt,
                                           Clock::time_point now) {
  if (!started_ || bytes < startBytes_) {
    started_ = true;
    start_ = now;
    startBytes_ = bytes;
    return std::nullopt;
  }
  if (now - start_ < std::max<Clock::duration>(minRtt, 1ms)) return std::nullopt;
  const double rate = (bytes - startBytes_) / std::chrono::duration<double>(now - start_).count();
  start_ = now;
  startBytes_ = bytes;
  return rate;
}
