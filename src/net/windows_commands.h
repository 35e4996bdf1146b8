#pragma once
// The commands that the Windows network layer runs, argument by argument.
// Pure builders: they run nowhere, so they are tested on every platform.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/net_common.h"

// A program and its arguments, each reaching it as one argument.
struct Command {
  std::string Program;  // its name, as errors show it
  // Where it lies below the Windows system folder (System32): it is run
  // from there, never looked up on the search path.
  std::string SystemPath;
  std::vector<std::string> Args;
  std::chrono::milliseconds Limit{};  // it is ended after this long
  // What the person is told when it passed its limit.
  std::string Stuck;
  bool operator==(const Command&) const = default;
};

// Windows: static address ip/255.255.255.0 without gateway, in the active
// store only, so that a restart also clears it; and back to DHCP.
Command configureCommand(const Iface& i, const std::string& ip);
// The way back is written to both stores unless `activeStore`.
Command restoreCommand(const Iface& i, bool activeStore = false);
// The PowerShell script that switches Internet Connection Sharing off on
// every connection and, to enable it, on again from `internet` (public)
// onto the cable (private); and the command that runs it. `internet` is
// unused when switching off.
std::string sharingScript(std::string_view cable, std::string_view internet, bool enable);
Command sharingOnCommand(const Iface& i, std::string_view internet);
// The script's exit status when PowerShell may not use the sharing manager
// (ConstrainedLanguage mode); it has changed nothing then.
inline constexpr int64_t kSharingForbidden = 3;
Command sharingOffCommand(const Iface& i);
// The neighbour table.
Command arpCommand();
