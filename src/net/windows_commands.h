#pragma once
// The commands that the Windows network layer runs, argument by argument.
// Pure builders: they run nowhere, so they are tested on every platform.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/net_common.h"

// A program and its arguments, each reaching it as one argument.
struct Command {
  std::string Program;
  std::vector<std::string> Args;
  bool operator==(const Command&) const = default;
};

// Windows: static address ip/255.255.255.0 without gateway, and back to DHCP.
Command configureCommand(const Iface& i, const std::string& ip);
Command restoreCommand(const Iface& i);
// The PowerShell script that switches Internet Connection Sharing onto the
// cable (or off everywhere), and the command that runs it.
std::string sharingScript(std::string_view cable, bool enable);
Command sharingCommand(const Iface& i, bool enable);
// The neighbour table.
Command arpCommand();

inline Status runCmd(const Command& c) { return runCmd(c.Program, c.Args); }
