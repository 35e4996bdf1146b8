#include "support/relay_kit.h"

#include <fmt/format.h>

std::vector<RelayPort> relayPorts(const Site& s) {
  std::vector<RelayPort> out;
  for (const Forward& f : lanForwards(s)) {
    // The router's forwards lead to its WAN address in step 2 instead.
    const bool router = f.TargetAddr.starts_with(s.Router + ":");
    const std::string port = f.TargetAddr.substr(f.TargetAddr.rfind(':') + 1);
    out.push_back({f.Name, f.RelayPort,
                   router ? fmt::format("router port {} ({} in step 1)", port, s.Router)
                          : fmt::format("controller port {} ({}, step 1 only)", port, s.RevPi)});
  }
  out.push_back({"report", s.PortReport, "the laptop's live log (HTTP)"});
  return out;
}

std::string planVars(const Site& s, const std::string& bind) {
  return fmt::format(
      "MACHINE={}\nROUTER={}\nCONTROLLER={}\nLAPTOP_LAN={}\nRELAY_BIND={}\nPORT_ROUTER_SSH={}\n"
      "PORT_ROUTER_WEB={}\nPORT_MACHINE_SSH={}\nPORT_REPORT={}\n",
      s.Number, s.Router, s.RevPi, s.Local, bind, s.PortSSH, s.PortHTTPS, s.PortRevPi,
      s.PortReport);
}

std::string sshdBlock(const std::string& user, const std::string& bind) {
  // Every relay port of every machine; each code's key narrows it further
  // to its own machine's ports.
  std::string listen;
  for (int64_t n = 1; n <= kMaxMachineNumber; ++n)
    for (const RelayPort& p : relayPorts(*SiteFor(n)))
      listen += fmt::format(" {}:{}", bind, p.port);
  return fmt::format(
      "# Tolvaris relay user: remote port forwards to {bind} on the machines'\n"
      "# relay ports, nothing else. Dead laptops are dropped after 3 x 15 s.\n"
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
      "\tForceCommand /usr/sbin/nologin\n"
      "\tClientAliveInterval 15\n"
      "\tClientAliveCountMax 3\n",
      fmt::arg("bind", bind), fmt::arg("user", user), fmt::arg("listen", listen));
}
