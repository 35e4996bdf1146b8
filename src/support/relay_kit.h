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
// the project's ports only, keepalives that free a dead laptop's ports, and
// `hook` (the session command of this tool, see sessionHook) run in place
// of any command; nothing else.
std::string sshdBlock(const std::string& user, const std::string& bind, const std::string& hook);

// The command line sshd runs for each laptop session: `tool` (this
// program's path) with the keys file and audit log when they are not the
// defaults (empty). Each word quoted for the shell sshd runs it with.
std::string sessionHook(const std::string& tool, const std::string& keys, const std::string& audit);
