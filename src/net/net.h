#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/net_common.h"

// Platform network layer and the few system facilities next to it. One
// file per platform implements this header: net_windows.cpp, net_linux.cpp.

// Whether the process may change network settings: an elevated token on
// Windows, effective root on Linux.
bool isAdmin();
// Never relaunches anything: tells the person how to start the program.
Error relaunchAsAdmin();
// Starts the default browser on url without waiting for it.
Status openBrowser(const std::string& url);

// The names of all network interfaces, in the system's order.
Result<std::vector<std::string>> interfaceNames();
// One interface's flags read now; nothing when no interface has that name.
std::optional<IfaceFlags> interfaceFlags(const std::string& name);

// Gives the interface the static address ip/24, with no gateway.
Status configure(const Iface& i, const std::string& ip);
// Puts the interface back to DHCP.
Status restore(const Iface& i);
// Switches sharing of the Internet connection onto the interface on or off.
// Refuses when the Internet's default route lies on the interface itself.
Status runSharing(const Iface& i, bool enable);
// The neighbour table in the form of Windows' `arp -a`; empty when it cannot
// be read.
std::string arpTable();

// Runs the program and waits for it. A start failure or a non-zero exit
// status gives "name: status: output", the output trimmed.
Status runCmd(const std::string& name, const std::vector<std::string>& args);

using Undo = std::function<void()>;
// Switches sharing on; the undo switches it off and logs a failure.
Result<Undo> shareInternet(const Iface& i);
// The router on the sharing subnet in a fresh neighbour table, or empty.
std::string shareClient();
