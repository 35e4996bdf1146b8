#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/net_common.h"

// The platform contract of the network layer and the few system facilities
// next to it: one file per platform implements exactly this header,
// net_windows.cpp or net_linux.cpp. What is built on top of it for both
// platforms lives in net_common.h.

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
// Puts the interface back to DHCP. An interface that is gone (unplugged)
// or on DHCP already needs nothing: that is success.
Status restore(const Iface& i);
// The same for a static address ip that an earlier run of the program set
// and could not undo (it was killed): this run has no record of it.
Status restoreLeftover(const Iface& i, const std::string& ip);
// Switches sharing of the Internet connection onto the interface on, or
// sharing off everywhere; switching off needs no route and no Internet.
// Refuses, wrapping errNothingChanged, when there is no route to the
// Internet or it lies on the interface itself.
Status runSharing(const Iface& i, bool enable);
// The neighbour table in the form of Windows' `arp -a`; empty when it cannot
// be read.
std::string arpTable();
