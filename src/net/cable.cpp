#include "net/cable.h"

#include "base/durations.h"
#include "log/output.h"
#include "net/net.h"

const Error errNoCable("no active network cable found");

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

Result<Iface> activeWired(const std::vector<Iface>& candidates, const FlagLookup& lookup) {
  std::vector<Iface> active;
  for (const Iface& c : candidates) {
    const std::optional<IfaceFlags> flags = lookup(c.Name);
    if (flags && flags->Running && !flags->Loopback && flags->Hardware) active.push_back(c);
  }
  if (active.empty()) return fail(errNoCable);
  if (active.size() > 1) {
    std::vector<std::string> labels;
    for (const Iface& i : active) labels.push_back(i.Label());
    return fail("several network cables are active, please unplug the extra ones (connected: " +
                joinNames(labels) + ")");
  }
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

std::vector<std::string> wiredAdapterNames() {
  Result<std::vector<std::string>> names = interfaceNames();
  std::vector<std::string> out;
  if (names)
    for (std::string& name : *names) {
      const std::optional<IfaceFlags> flags = interfaceFlags(name);
      if (looksWired(name) && flags && !flags->Loopback && flags->Hardware)
        out.push_back(std::move(name));
    }
  return out;
}

Result<Iface> pickInterface() {
  Result<std::vector<std::string>> names = interfaceNames();
  if (!names) return fail(names.error());
  return pickFrom(*names, interfaceFlags);
}

Result<Iface> waitForCable(const Context& ctx, std::chrono::milliseconds limit,
                           const InterfacePicker& pick, const AdapterLister& seen) {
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
    if (Context::Clock::now() >= end) {
      // Which adapters were looked at tells support whether the cable's
      // adapter is missing, disabled or just without a link.
      const std::vector<std::string> names = seen();
      return fail("no network cable detected " +
                  (names.empty() ? std::string("(no wired network adapter found)")
                                 : "(wired adapters without a link: " + joinNames(names) + ")"));
    }
  }
}
