#include "tunnel/tunnel.h"

#include <fmt/format.h>

#include "log/diag_log.h"
#include "base/durations.h"
#include "tunnel/stop.h"

// The waits between sessions print as 2s, 4s ... 32s; durations().
// backoffFirst scales the real waits (tests shorten them) but not the text.
Status RunTunnel(const Context& ctx, const RelayConfig& cfg, const std::vector<Forward>& forwards,
                 const std::function<void()>& onUp, const OnRetry& onRetry) {
  using std::chrono::milliseconds;
  StopSignal stop(ctx);
  milliseconds backoff = std::chrono::seconds(2);
  while (!ctx.done()) {
    auto result = runSession(stop, cfg, forwards, onUp);
    if (ctx.done()) return {};
    std::string why = result ? "connection closed" : result.error().message();
    diagf("Connection to support lost (%s). Retrying in %s...", why,
          fmt::format("{}s", backoff.count() / 1000));
    auto wait = backoff * durations().backoffFirst.count() / 2000;
    if (onRetry) onRetry(why, wait);
    if (ctx.sleepFor(wait)) return {};
    if (backoff < std::chrono::seconds(30)) backoff *= 2;
  }
  return {};
}
