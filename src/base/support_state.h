#pragma once
// Where support access stands, for the page: set by support access as the
// tunnel connects, loses its connection and retries; read by the UI.
#include <chrono>
#include <mutex>
#include <string>

class SupportState {
 public:
  using Clock = std::chrono::steady_clock;

  struct Snapshot {
    std::string phase;            // "", "connecting", "connected" or "retrying"
    std::string reason;           // while retrying: why, as a sentence for the person
    Clock::time_point retryAt{};  // while retrying: when the next try starts
  };

  void set(Snapshot s) {
    std::lock_guard lock(mu_);
    now_ = std::move(s);
  }
  void setPhase(std::string phase) { set({std::move(phase), {}, {}}); }
  void clear() { set({}); }
  Snapshot get() const {
    std::lock_guard lock(mu_);
    return now_;
  }

 private:
  mutable std::mutex mu_;
  Snapshot now_;
};
