#include "net/cable.h"

#include "base/durations.h"
#include "net/net.h"
#include "log/output.h"

const Error errNoCable("no active network cable found");

Result<Iface> activeWired(const std::vector<Iface>& candidates, const FlagLookup& lookup) {
  std::vector<Iface> active;
  for (const Iface& c : candidates) {
    const std::optional<IfaceFlags> flags = lookup(c.Name);
    if (flags && flags->Running && !flags->Loopback) active.push_back(c);
  }
  if (active.empty()) return fail(errNoCable);
  if (active.size() > 1)
    return fail("several network cables are active, please unplug the extra ones");
  return active.front();
}

Result<Iface> activeWired(const std::vector<Iface>& candidates) {
  return activeWired(candidates, interfaceFlags);
}

Result<Iface> pickFrom(const std::vector<std::string>& names, const FlagLookup& lookup) {
  std::vector<Iface> candidates;
  for (const std::string& name : names)
    if (looksWired(name)) candidates.push_back(Iface{name, ""});
  return activeWired(candidates, lookup);
}

Result<Iface> pickInterface() {
  Result<std::vector<std::string>> names = interfaceNames();
  if (!names) return fail(names.error());
  return pickFrom(*names, interfaceFlags);
}

Result<Iface> waitForCable(const Context& ctx, std::chrono::milliseconds limit,
                           const InterfacePicker& pick) {
  const auto end = Context::Clock::now() + limit;
  bool asked = false;
  for (;;) {
    Result<Iface> found = pick();
    if (found || !found.error().is(errNoCable)) return found;
    if (!asked) sayln("Waiting for the network cable: please plug it in now...");
    asked = true;
    // The limit stays fired once passed, so the wait then ends at once.
    const auto now = Context::Clock::now();
    const auto next = std::min(now + durations().cableCheck, std::max(end, now));
    if (ctx.sleepFor(next - now)) return fail(*ctx.err());
    if (Context::Clock::now() >= end) return fail("no network cable detected");
  }
}
