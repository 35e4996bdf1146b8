#include "support/relay_kit.h"

#include <fmt/format.h>

namespace {

// For people: "router port 22 (10.145.1.10 in step 1)". The router's
// forwards lead to its WAN address in step 2 instead.
std::string leadsTo(const Site& s, const PortPlan& p) {
  const char* steps = p.step2 ? "in step 1" : "step 1 only";
  switch (p.target) {
    case PortTarget::Router:
      return fmt::format("router port {} ({} {})", p.targetPort, s.Router, steps);
    case PortTarget::Controller:
      return fmt::format("controller port {} ({}, {})", p.targetPort, s.RevPi, steps);
    case PortTarget::Report:
      break;
  }
  return "the laptop's live log (HTTP)";
}

}  // namespace

std::vector<RelayPort> relayPorts(const Site& s) {
  std::vector<RelayPort> out;
  for (const PortPlan& p : kPortPlan) out.push_back({p.name, relayPortOf(s, p), leadsTo(s, p)});
  return out;
}

std::string planVars(const Site& s, const std::string& user, const std::string& bind) {
  std::string out = fmt::format(
      "MACHINE={}\nROUTER={}\nCONTROLLER={}\nLAPTOP_LAN={}\nRELAY_USER={}\nRELAY_BIND={}\n",
      s.Number, s.Router, s.RevPi, s.Local, user, bind);
  for (const PortPlan& p : kPortPlan) out += fmt::format("{}={}\n", p.planKey, relayPortOf(s, p));
  return out;
}

std::string sessionHook(const std::string& tool, const std::string& keys,
                        const std::string& audit) {
  auto quoted = [](const std::string& word) {
    std::string q = "'";
    for (char c : word) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string line = quoted(tool);
  if (!keys.empty()) line += " --keys " + quoted(keys);
  if (!audit.empty()) line += " --audit " + quoted(audit);
  return line + " session";
}

std::string sshdBlock(const std::string& user, const std::string& bind, const std::string& hook) {
  // Every relay port of every machine; each code's key narrows it further
  // to its own machine's ports.
  std::string listen;
  for (int64_t n = 1; n <= kMaxMachineNumber; ++n)
    for (const RelayPort& p : relayPorts(*SiteFor(n)))
      listen += fmt::format(" {}:{}", bind, p.port);
  return fmt::format(
      "# Tolvaris relay user: remote port forwards to {bind} on the machines'\n"
      "# relay ports, nothing else. Dead laptops are dropped after 3 x 15 s.\n"
      "# Each laptop's session runs the session hook, which records it (the\n"
      "# user's login shell must run it: /bin/sh, not nologin).\n"
      "Match User {user}\n"
      "\tAuthenticationMethods publickey\n"
      "\tPubkeyAuthentication yes\n"
      "\tPasswordAuthentication no\n"
      "\tKbdInteractiveAuthentication no\n"
      "\tAllowTcpForwarding remote\n"
      "\tGatewayPorts no\n"
      "\tPermitListen{listen}\n"
      "\tPermitOpen none\n"
      "\tAllowStreamLocalForwarding no\n"
      "\tAllowAgentForwarding no\n"
      "\tX11Forwarding no\n"
      "\tPermitTTY no\n"
      "\tPermitTunnel no\n"
      "\tPermitUserRC no\n"
      "\tExposeAuthInfo yes\n"
      "\tForceCommand {hook}\n"
      "\tClientAliveInterval 15\n"
      "\tClientAliveCountMax 3\n",
      fmt::arg("bind", bind), fmt::arg("user", user), fmt::arg("listen", listen),
      fmt::arg("hook", hook));
}
