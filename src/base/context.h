#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

// Errors a context reports once it has ended.
extern const Error errCanceled;          // "context canceled"
extern const Error errDeadlineExceeded;  // "context deadline exceeded"

// A cancellation context: ends when cancelled, when its deadline passes or
// when its parent ends, and reports why. Copies share one state; every long
// wait in the program waits on one of these together with its own timer.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty root: never ends and cannot be cancelled.
  static Context background();

  // A child that ends with this context, or earlier by cancel() or deadline.
  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

  void cancel() const;
  bool done() const { return err().has_value(); }
  // errCanceled or errDeadlineExceeded once ended, else nothing.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  void wait() const;
  // Waits until the context ends or `d` has passed; true if it ended.
  bool sleepFor(Clock::duration d) const;

  // Runs `fn` once when the context ends (at once, here, if it has already
  // ended). Dropping the returned handle unregisters it; `fn` must not block.
  class Registration;
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<State> s, unsigned long id) : state_(std::move(s)), id_(id) {}
  Registration(Registration&& o) noexcept { *this = std::move(o); }
  Registration& operator=(Registration&& o) noexcept;
  ~Registration() { reset(); }
  void reset();

 private:
  std::weak_ptr<State> state_;
  unsigned long id_ = 0;
};
