#pragma once
// The fixed address and relay-port plan of each machine number, and the
// remote port forwards that the two steps open through the relay.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

inline constexpr int64_t kMaxMachineNumber = 50;

// What one of a machine's relay ports leads to on the laptop's side.
enum class PortTarget { Router, Controller, Report };

// One relay port of every machine, and the forward the laptop opens on it.
// The one list: the laptop's forwards, the relay's settings and support's
// `plan` and `reach` all come from it.
struct PortPlan {
  const char* name;     // the forward's label: "router ssh"
  const char* planKey;  // its line in support's plan: PORT_ROUTER_SSH
  int offset;           // relay port = 20000 + machine * 10 + offset (a machine owns ten)
  PortTarget target;
  int targetPort;  // on the router or the controller; the report server's is chosen at run time
  bool step2;      // opened in step 2 too (towards the router's WAN address)
  bool optional;   // a relay that refuses it is not a failure (a relay of an older plan)
};

inline constexpr PortPlan kPortPlan[] = {
    {"router ssh", "PORT_ROUTER_SSH", 0, PortTarget::Router, 22, true, false},
    {"router web", "PORT_ROUTER_WEB", 1, PortTarget::Router, 443, true, false},
    {"machine ssh", "PORT_MACHINE_SSH", 2, PortTarget::Controller, 22, false, false},
    {"report", "PORT_REPORT", 3, PortTarget::Report, 0, true, true},
};

struct Site {
  int64_t Number = 0;
  std::string Router;  // router on the machine's LAN
  std::string RevPi;   // controller on the machine's LAN
  std::string Local;   // the laptop's own address on the cable in step 1
  int64_t PortSSH = 0;
  int64_t PortHTTPS = 0;
  int64_t PortRevPi = 0;
  int64_t PortReport = 0;

  bool operator==(const Site&) const = default;
};

struct Forward {
  std::string Name;  // label used in the tunnel's error texts
  int64_t RelayPort = 0;
  std::string TargetAddr;  // host:port the laptop connects to
  bool Optional = false;   // a refused listen skips it instead of failing

  bool operator==(const Forward&) const = default;
};

// The plan of machine n (1 to kMaxMachineNumber).
Result<Site> SiteFor(int64_t n);

// The relay port of `p` for machine n.
int64_t relayPortOf(const Site& s, const PortPlan& p);

// Step 1, laptop on the router's LAN: router SSH and web, controller SSH.
std::vector<Forward> lanForwards(const Site& s);

// Step 2, laptop feeding the router's WAN port at `router` on the sharing
// subnet: router SSH and web only. Only the site's ports are used.
std::vector<Forward> wanForwards(const Site& s, const std::string& router);

// The forward of the laptop's live log to `reportAddr` (host:port), which
// support access adds to either step's.
Forward reportForward(const Site& s, const std::string& reportAddr);
