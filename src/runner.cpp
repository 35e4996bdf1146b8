#include "runner.h"

#include <cmath>

#include "base/defer.h"
#include "base/durations.h"
#include "base/site.h"
#include "base/split.h"
#include "base/until_done.h"
#include "log/output.h"
#include "net/cable.h"
#include "net/leftovers.h"
#include "net/net.h"
#include "platform/sockets.h"
#include "report/report.h"
#include "support_access.h"
#include "undo_step.h"

Context Runner::limit(const Context& ctx) const {
  using namespace std::chrono;
  // Half an hour gives 1.8e12 ns. The 1e18 bound, about 277,777 hours, keeps the cast to int64_t
  // below in range. Zero gives a deadline of now, and a huge negative value a context that has
  // already run out.
  double ns = std::trunc(MaxHours * 3'600'000'000'000.0);
  // Beyond the clock's range (or not a number) counts as no limit at all.
  if (!(std::fabs(ns) < 1e18)) return ns < 0 ? ctx.withTimeout(-1ns) : ctx.withCancel();
  return ctx.withDeadline(Context::Clock::now() + nanoseconds(static_cast<int64_t>(ns)));
}

namespace {

// Where the report went; a report file that could not be written is said
// as such, and support access goes on (the log holds the report too).
void sayReportSaved() {
  std::string path = output().reportPath();
  if (path.empty()) return;
  if (auto failed = output().reportFailure())
    say("ERROR: the report could not be saved to %s (%s).\n", path, *failed);
  else
    say("Report saved to %s\n", path);
}

}  // namespace

Status Runner::CollectReport(const Context& parent, int64_t number, const Access& access) {
  Context ctx = limit(parent);
  Defer release([&] { ctx.cancel(); });
  auto site = SiteFor(number);
  if (!site) return fail(site.error());

  std::optional<Defer> restoreStep;
  if (!NoNet) {
    auto cable = waitForCable(ctx, durations().cableWait);
    if (!cable) return fail(cable.error());
    if (Status noted = noteChange(Change::StaticAddress, *cable, site->Local); !noted) return noted;
    say("Using %s, address %s (no gateway).\n", cable->Label(), site->Local);
    if (Status set = configure(*cable, site->Local); !set) {
      forgetChange(Change::StaticAddress, *cable, site->Local);
      return set;
    }
    restoreStep.emplace([iface = *cable, ip = site->Local] {
      sayln("Restoring the network settings...");
      if (Status undone = restore(iface); !undone)
        sayln("ERROR: could not restore the network settings:", undone.error());
      else
        forgetChange(Change::StaticAddress, iface, ip);
    });
    if (ctx.sleepFor(durations().settle)) return {};
  }

  // A Stop or the hour limit during the probes ends the action at once,
  // as during the settling wait.
  sayln("");
  auto report = BuildReport(ctx, *site);
  if (!report) return {};
  sayln(*report);
  auto open = routerOpen(ctx, site->Router);
  if (!open) return {};
  if (!*open)
    return fail(
        "the router does not answer on this cable. Check that the cable is in the router LAN "
        "port, then tell support");
  sayReportSaved();
  if (settings_.hasRelay()) {
    sayln(
        "Support is checking the router. Keep this page open, and click Stop only when they "
        "tell you to.");
    return supportAccess(ctx, access, *site, lanForwards(*site), settings_);
  }
  sayln("Step 1 finished.");
  return {};
}

namespace {

// Polls the neighbour table until the router shows up on the sharing subnet.
// Ends with the address, nothing when ctx ends, or the router-wait error.
Result<std::optional<std::string>> waitForRouter(const Context& ctx) {
  auto deadline = Context::Clock::now() + durations().routerWait;
  for (;;) {
    if (std::string router = shareClient(); !router.empty()) return router;
    auto left = deadline - Context::Clock::now();
    // Sleeps no longer than the time left: a wait of 5 s with a poll of 2 s sleeps about 2, 2 and
    // 1 s.
    if (ctx.sleepFor(std::min<Context::Clock::duration>(left, durations().routerPoll)))
      return std::nullopt;
    if (Context::Clock::now() >= deadline)
      return fail(
          "the router did not answer on this cable. Check that the cable is in the WAN port and "
          "that the router is powered");
  }
}

// False when ctx ended during the probes.
bool reportRouter(const Context& ctx, const std::string& router) {
  sayln("");
  sayln("DONE: the router is receiving Internet from this computer.");
  auto ports = writePorts(ctx, router, {"22", "80", "443"});
  if (!ports) return false;
  say("Router on the cable: %s\n%s", router, *ports);
  auto open = routerOpen(ctx, router);
  if (!open) return false;
  // Closed ports only add a note; the result stays true and sharing goes on.
  if (!*open) {
    sayln("");
    sayln("NOTE: the router refuses remote access on its WAN port. This is not a fault.");
    sayln("Internet sharing keeps running. If support cannot see the machine after 10 minutes,");
    sayln("they will ask you to click Stop and to run step 1 again, staying connected.");
  }
  sayln("Support should see it within a few minutes. Keep this page open until they confirm.");
  return true;
}

}  // namespace

Status Runner::ShareInternet(const Context& parent, int64_t number, const Access& access) {
  Context ctx = limit(parent);
  Defer release([&] { ctx.cancel(); });
  auto online = untilDoneOr<bool>(
      ctx, [endpoints = probeEndpoints(settings_.internetProbe)] { return internetOK(endpoints); });
  if (!online) return {};
  if (!*online)
    return fail(
        "this computer has no Internet access. Connect it to Wi-Fi first, then start again");
  sayln("Internet: OK");
  auto cable = waitForCable(ctx, durations().cableWait);
  if (!cable) return fail(cable.error());
  sayln("Sharing Internet on", cable->Label(), "...");
  auto undo = shareInternet(*cable);
  if (!undo) return fail(Error::wrap("Internet sharing failed: ", undo.error()));
  // Started as the context ends, beside support access's teardown: a closed
  // window leaves Windows' 5 s for the undo alone.
  UndoStep stopStep(ctx, [undo = std::move(*undo)] {
    undo();
    sayln("Sharing stopped.");
  });

  auto router = waitForRouter(ctx);
  if (!router) return fail(router.error());
  if (!*router) return {};
  if (!reportRouter(ctx, **router)) return {};
  if (!settings_.hasRelay()) {
    ctx.wait();
    return {};
  }
  auto site = SiteFor(number);
  if (!site) return fail(site.error());
  return supportAccess(ctx, access, *site, wanForwards(*site, **router), settings_);
}

// Copies the items into strings, so the result does not depend on list. An empty list gives no
// endpoints, which internetOK answers with false.
std::vector<std::string> probeEndpoints(const std::string& list) {
  std::vector<std::string> out;
  for (std::string_view item : splitList(list))
    if (!item.empty()) out.emplace_back(item);
  return out;
}

// Tries the endpoints in turn and stops at the first that connects, so silent ones add up: three
// with a limit of 2 s take about 6 s.
bool internetOK(const std::vector<std::string>& endpoints) {
  for (const auto& endpoint : endpoints)
    if (connectTcp(endpoint, durations().internetProbe)) return true;
  return false;
}
