#pragma once
// Where support access stands, for the page: set by support access as the
// tunnel connects, doubts, loses its connection and retries; read by the UI.
#include <chrono>
#include <mutex>
#include <string>

class SupportState {
 public:
  using Clock = std::chrono::steady_clock;

  struct Snapshot {
    // "", "connecting", "connected", "checking" (the relay has not answered
    // for a while), "lost" (support was connected, and every try since has
    // failed) or "retrying" (a try failed before support could connect)
    std::string phase;
    std::string reason;           // lost or retrying: why, as a sentence for the person
    Clock::time_point retryAt{};  // lost or retrying: when the next try starts
  };

  void set(Snapshot s) {
    std::lock_guard lock(mu_);
    if (s.phase == "connected") connectedOnce_ = true;
    now_ = std::move(s);
  }
  void setPhase(std::string phase) { set({std::move(phase), {}, {}}); }
  // When support access ends; what it reached stays known.
  void clear() { set({}); }
  // When a new action starts.
  void reset() {
    std::lock_guard lock(mu_);
    now_ = {};
    connectedOnce_ = false;
  }
  Snapshot get() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Whether support was connected at some time since the last reset: a
  // step stopped before that has not given support anything.
  bool connectedOnce() const {
    std::lock_guard lock(mu_);
    return connectedOnce_;
  }

 private:
  mutable std::mutex mu_;
  Snapshot now_;
  bool connectedOnce_ = false;
};
