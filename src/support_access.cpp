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

// The tunnel's failure as one sentence for the person on site: the
// sentences made for them as they are, anything else behind a lead-in.
std::string retryReason(const std::string& why) {
  const std::string unreachable = "cannot reach the support server";
  std::string text;
  if (why.starts_with("the access code was refused"))
    text = "The" + why.substr(3);
  else if (why.starts_with(unreachable))
    text = "The support server cannot be reached" + why.substr(unreachable.size());
  else
    text = "The connection to support failed (" + why + ")";
  if (!text.ends_with('.')) text += '.';
  return text;
}

Status supportAccess(const Context& ctx, const Access& access, const Site& site,
                     std::vector<Forward> forwards, const Settings& settings) {
  auto cfg = relayConfig(access, settings);
  if (!cfg) return fail(cfg.error());
  auto report = ReportServer::start();
  if (!report) return fail(report.error());
  forwards.push_back({.Name = "report",
                      .RelayPort = site.PortReport,
                      .TargetAddr = (*report)->address(),
                      .Optional = true});
  // One whole line; sayln with a single argument trips GCC 12's -Wrestrict.
  say("Connecting to support...\n");
  auto state = access.State;
  if (state) state->setPhase("connecting");
  Defer cleared([&] {
    if (state) state->clear();
  });
  return RunTunnel(
      ctx, *cfg, forwards,
      [&] {
        say("CONNECTED: support can now access machine %d. Click Stop to end the access at any "
            "time.\n",
            site.Number);
        if (state) state->setPhase("connected");
      },
      [&](const Error& why, std::chrono::milliseconds wait) {
        if (!state) return;
        state->set({.phase = "retrying",
                    .reason = retryReason(why.message()),
                    .retryAt = SupportState::Clock::now() + wait});
      });
}
