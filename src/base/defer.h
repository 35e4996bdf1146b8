#pragma once
#include <functional>
#include <utility>

// Runs a function when the scope ends, on every way out: how an action
// registers the undo of each change right after making it.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};
