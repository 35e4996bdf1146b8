/*
 * Turns an interface and its settings into complete netsh, powershell and arp command lines, and
 * keeps no state between calls. For netsh the interface name is passed as part of one argument and
 * needs no quoting. For sharing it becomes text inside a PowerShell script, so it goes through
 * singleQuoted() before the template takes it in.
 */
#include "net/windows_commands.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/utf8.h"

namespace {

// Each line ends with a line feed; the slots are the quoted cable name and
// the flag word.
constexpr std::string_view kSharingTemplate = R"(
$ErrorActionPreference = 'Stop'
$cable = '%s'
$enable = $%s
Set-Service SharedAccess -StartupType Manual
Start-Service SharedAccess
$route = Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First 1
$internet = (Get-NetAdapter -InterfaceIndex $route.InterfaceIndex).Name
if ($internet -eq $cable) { throw 'Internet is on the cable, not on Wi-Fi' }
$share = New-Object -ComObject HNetCfg.HNetShare
foreach ($c in @($share.EnumEveryConnection)) {
  $name = $share.NetConnectionProps($c).Name
  $cfg = $share.INetSharingConfigurationForINetConnection($c)
  if ($cfg.SharingEnabled) { $cfg.DisableSharing() }
  if ($enable -and $name -eq $internet) { $cfg.EnableSharing(0) }
  if ($enable -and $name -eq $cable) { $cfg.EnableSharing(1) }
}
)";

// PowerShell ends a single-quoted string at ' and also at the typographic
// single quotes; each is escaped by doubling it.
std::string singleQuoted(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    // Goes by whole characters, because a typographic quote takes three bytes in UTF-8: U+2019 is
    // E2 80 99, and doubling it means appending all three again.
    const Rune r = decodeRune(s);
    const std::string_view ch = s.substr(0, r.width);
    out += ch;
    if (r.value == U'\'' || (r.value >= 0x2018 && r.value <= 0x201B)) out += ch;
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

Command configureCommand(const Iface& i, const std::string& ip) {
  return {"netsh",
          {"interface", "ipv4", "set", "address", "name=" + i.Name, "static", ip, "255.255.255.0"}};
}

Command restoreCommand(const Iface& i) {
  return {"netsh", {"interface", "ipv4", "set", "address", "name=" + i.Name, "dhcp"}};
}

// The name is an argument of the format and not part of it, so "100% LAN %s" comes through
// unchanged. The flag word follows the template's own $, which gives $true or $false.
std::string sharingScript(std::string_view cable, bool enable) {
  return fmt::sprintf(kSharingTemplate, singleQuoted(cable), enable ? "true" : "false");
}

Command sharingCommand(const Iface& i, bool enable) {
  return {"powershell", {"-NoProfile", "-Command", sharingScript(i.Name, enable)}};
}

Command arpCommand() { return {"arp", {"-a"}}; }
