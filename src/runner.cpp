#include "runner.h"

#include <cmath>

Context Runner::limit(const Context& ctx) const {
  using namespace std::chrono;
  double ns = MaxHours * 3'600'000'000'000.0;
  // Past the clock's range counts as no limit at all.
  if (!(ns < 1e18)) return ctx.withCancel();
  auto span = nanoseconds(static_cast<int64_t>(std::max(ns, -1e18)));
  return ctx.withDeadline(Context::Clock::now() + span);
}

Status Runner::CollectReport(const Context&, int64_t, const Access&) {
  return fail("step 1 is not available in this build yet");
}

Status Runner::ShareInternet(const Context&, int64_t, const Access&) {
  return fail("step 2 is not available in this build yet");
}
