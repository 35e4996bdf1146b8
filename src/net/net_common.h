#pragma once
// The platform-neutral part of the network layer: the wired-interface
// candidate, the name filter, the reading of the neighbour table, running a
// command, and Internet sharing with its undo on top of net.h.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/subprocess.h"

// A wired network interface candidate. Name is the interface name as the
// system reports it (on Windows the connection name netsh accepts); Service
// is a second name shown in its place when set.
struct Iface {
  std::string Name;
  std::string Service;

  const std::string& Label() const { return Service.empty() ? Name : Service; }
  bool operator==(const Iface&) const = default;
};

// An interface's flags as read at the moment of the look-up.
struct IfaceFlags {
  bool Running = false;  // operational state up: a cable with a link
  bool Loopback = false;
  // A physical Ethernet port. Windows tells it apart from VPN, Teredo and
  // Wi-Fi Direct adapters, whatever their names; elsewhere always true.
  bool Hardware = true;
};

// Words that mark an interface name as wireless, virtual or tunnelled.
inline constexpr std::array<std::string_view, 19> notWired = {
    "wi-fi",   "wifi",   "wlan",       "wireless",  "bluetooth",   "loopback",  "vethernet",
    "virtual", "vmware", "virtualbox", "tailscale", "zerotier",    "wireguard", "docker",
    "utun",    "awdl",   "llw",        "bridge",    "thunderbolt",
};

// True when the lower-cased name contains none of the notWired words.
bool looksWired(std::string_view name);

// The first neighbour on 192.168.137.0/24 in `arp -a` text that is not the
// sharing computer (.1), the broadcast address (.255) or a broadcast
// hardware address; empty when there is none.
std::string shareClientInArp(std::string_view out);

// `router` up to and including its last ".": 10.145.1.10 gives "10.145.1.".
std::string_view subnetPrefix(std::string_view router);

// The lines of `arp` text that contain the subnet prefix of `router`, each
// trimmed and indented by two spaces, joined by "\n"; "  none" when no line
// does.
std::string neighbourLines(std::string_view arp, std::string_view router);

// Runs the program and waits for it. A start failure or a non-zero exit
// status gives "name: status: output", the output trimmed.
Status runCmd(const std::string& name, const std::vector<std::string>& args);
// The same words for a run of the command `name` that has ended.
Status commandResult(const std::string& name, const Result<Finished>& run);

// Wrapped by a refusal of runSharing that came before any change (no
// route to share, the Internet on the cable itself): nothing to undo. Its
// own text is empty, so the refusal reads as it is.
extern const Error errNothingChanged;

using Undo = std::function<void()>;
// Switches sharing on; the undo switches it off, puts the cable back on
// DHCP, and logs a failure. When switching on fails after it may have
// changed something, sharing is switched off again at once.
Result<Undo> shareInternet(const Iface& i);
// The router on the sharing subnet in a fresh neighbour table, or empty.
std::string shareClient();
