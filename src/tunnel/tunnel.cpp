#include "tunnel/tunnel.h"

#include <algorithm>

#include "base/durations.h"
#include "log/diag_log.h"
#include "platform/sockets.h"
#include "tunnel/stop.h"

Status RunTunnel(const Context& ctx, const RelayConfig& cfg, const std::vector<Forward>& forwards,
                 const std::function<void()>& onUp, const OnRetry& onRetry,
                 const OnSilence& onSilence) {
  auto waker = Waker::open();
  if (!waker) return fail(waker.error());
  StopSignal stop(ctx, std::move(*waker));
  auto wait = durations().backoffFirst;
  while (!ctx.done()) {
    auto result = runSession(stop, cfg, forwards, onUp, onSilence);
    if (ctx.done()) return {};
    std::string why = result ? "connection closed" : result.error().message();
    diagf("Connection to support lost (%s). Retrying in %s...", why, durationText(wait));
    if (onRetry) onRetry(result ? Error(why) : result.error(), wait);
    if (ctx.sleepFor(wait)) return {};
    wait = std::min(wait * 2, std::max(durations().backoffMax, durations().backoffFirst));
  }
  return {};
}
