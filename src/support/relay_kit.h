#pragma once
// What the relay needs to know of the project: the sshd settings of the
// relay user, and each machine's relay ports as the laptop opens them.
#include <string>
#include <vector>

#include "base/site.h"

// One relay port of a machine: what the laptop forwards it to.
struct RelayPort {
  std::string name;  // as the laptop names the forward: "router ssh", ...
  int64_t port = 0;
  std::string leadsTo;  // for people: "router port 22 (10.145.1.10 in step 1)"
};

// The machine's relay ports, in the order of kPortPlan.
std::vector<RelayPort> relayPorts(const Site& s);

// The machine's plan as KEY=VALUE lines, for scripts.
std::string planVars(const Site& s, const std::string& user, const std::string& bind);

// The sshd_config block for the relay user: remote forwards to `bind` on
// the project's ports only, nothing else, and keepalives that free a dead
// laptop's ports.
std::string sshdBlock(const std::string& user, const std::string& bind);
