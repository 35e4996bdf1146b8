#include "support_access.h"

#include "base/defer.h"
#include "base/durations.h"
#include "log/output.h"
#include "tunnel/tunnel.h"

ReportServer::ReportServer()
    : server_(
          [](const Request&) {
            Response reply(http::status::ok, 11);
            reply.set(http::field::content_type, "text/plain; charset=utf-8");
            reply.body() = logText();
            return reply;
          },
          durations().readHeaderTimeout) {}

Result<std::unique_ptr<ReportServer>> ReportServer::start() {
  std::unique_ptr<ReportServer> r(new ReportServer());
  auto address = r->server_.listen("127.0.0.1");
  if (!address) return fail(address.error());
  r->address_ = *address;
  r->thread_ = std::thread([s = r.get()] { (void)s->server_.serve(); });
  return r;
}

ReportServer::~ReportServer() {
  server_.close();
  if (thread_.joinable()) thread_.join();
}

// The program's own sentence for each kind of failure. Never the error's
// text: that may carry what a relay chose to send, or words of the
// protocol the person cannot act on.
std::string retryReason(const Error& why, bool wasUp) {
  if (wasUp) return "The connection to support was lost.";
  if (why.is(errAccessRefused))
    return "The access code was refused: check it with support. It may have expired: ask "
           "support for a new one.";
  if (why.is(errPortRefused))
    return "Support's server refused this machine number for this access code. Check the "
           "machine number with support.";
  if (why.is(errRelayUnreachable))
    return "The support server cannot be reached. This network may block it: try another "
           "Internet connection, such as a phone hotspot, then tell support.";
  return "Support cannot connect yet. If this goes on, tell support.";
}

Status supportAccess(const Context& ctx, const Access& access, const Site& site,
                     std::vector<Forward> forwards, const Settings& settings) {
  auto cfg = relayConfig(access, settings);
  if (!cfg) return fail(cfg.error());
  cfg->Machine = site.Number;
  auto report = ReportServer::start();
  if (!report) return fail(report.error());
  forwards.push_back(reportForward(site, (*report)->address()));
  // One whole line; sayln with a single argument trips GCC 12's -Wrestrict.
  say("Connecting to support...\n");
  auto state = access.State;
  if (state) state->setPhase("connecting");
  Defer cleared([&] {
    if (state) state->clear();
  });
  // Once support has been connected, every failure until it is again is
  // the same loss: a relay that stays away must not read, on the next
  // failed try, as if support had never come in.
  bool lost = false;
  return RunTunnel(
      ctx, *cfg, forwards,
      [&] {
        say("CONNECTED: support can now access machine %d. Click Stop to end the access at any "
            "time.\n",
            site.Number);
        lost = true;
        if (state) state->setPhase("connected");
      },
      [&](const Error& why, std::chrono::milliseconds wait) {
        if (!state) return;
        state->set({.phase = lost ? "lost" : "retrying",
                    .reason = retryReason(why, lost),
                    .retryAt = SupportState::Clock::now() + wait});
      },
      [&](bool silent) {
        if (state) state->setPhase(silent ? "checking" : "connected");
      });
}
