#include "net/windows_commands.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "base/durations.h"
#include "base/utf8.h"

namespace {

// Each line ends with a line feed; the slots are the quoted cable name, the
// quoted name of the Internet connection and the flag word.
//
// Three passes, so that one connection's failure ends nothing early. First
// every connection is switched off, each on its own: one that is absent
// (Status 4: a dock or USB adapter unplugged since it was shared) cannot
// be changed and fails with 0x80040201, so it is passed over; any other
// failure is noted and the pass goes on. Then the Internet connection is
// shared (public), then the cable (private). Switching off needs no route
// and no Internet: it must work offline. A policy (WDAC, AppLocker) that
// holds PowerShell in ConstrainedLanguage mode forbids the sharing
// manager: the script then ends at once, before any change, with status 3.
constexpr std::string_view kSharingTemplate = R"ps(
$ErrorActionPreference = 'Stop'
if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') { exit 3 }
$cable = '%s'
$internet = '%s'
$enable = $%s
Set-Service SharedAccess -StartupType Manual
Start-Service SharedAccess
$share = New-Object -ComObject HNetCfg.HNetShare
$present = @{}
$failed = @()
foreach ($c in @($share.EnumEveryConnection)) {
  $name = '?'
  try {
    $props = $share.NetConnectionProps($c)
    $name = $props.Name
    if ($props.Status -eq 4) { continue }
    $cfg = $share.INetSharingConfigurationForINetConnection($c)
    if ($cfg.SharingEnabled) { $cfg.DisableSharing() }
    $present[$name] = $cfg
  } catch {
    $failed += "${name}: $($_.Exception.Message)"
  }
}
if ($failed) { Write-Output ('Sharing not switched off on ' + ($failed -join '; ')) }
if (-not $enable) { if ($failed) { exit 1 } else { exit 0 } }
if (-not $present.ContainsKey($internet)) { throw "No connection named '$internet' to share" }
if (-not $present.ContainsKey($cable)) { throw "No connection named '$cable' to share onto" }
$present[$internet].EnableSharing(0)
$present[$cable].EnableSharing(1)
)ps";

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

Command netsh(std::vector<std::string> args, const std::string& stuck) {
  const auto limit = durations().netshLimit;
  return {"netsh", "netsh.exe", std::move(args), limit,
          fmt::format("Windows did not finish {} within {}", stuck, durationText(limit))};
}

Command powershell(const Iface& i, std::string_view internet, bool enable) {
  const auto limit = durations().sharingLimit;
  return {"powershell",
          "WindowsPowerShell\\v1.0\\powershell.exe",
          {"-NoProfile", "-Command", sharingScript(i.Name, internet, enable)},
          limit,
          fmt::format("Windows did not finish switching Internet sharing {} within {}: its "
                      "sharing service (SharedAccess) may be stuck, which a restart of the "
                      "laptop clears",
                      enable ? "on" : "off", durationText(limit))};
}

}  // namespace

Command configureCommand(const Iface& i, const std::string& ip) {
  return netsh({"interface", "ipv4", "set", "address", "name=" + i.Name, "static", ip,
                "255.255.255.0", "store=active"},
               "setting the address of " + i.Name);
}

Command restoreCommand(const Iface& i, bool activeStore) {
  std::vector<std::string> args{"interface", "ipv4", "set", "address", "name=" + i.Name, "dhcp"};
  if (activeStore) args.push_back("store=active");
  return netsh(std::move(args), "putting " + i.Name + " back on automatic addresses (DHCP)");
}

std::string sharingScript(std::string_view cable, std::string_view internet, bool enable) {
  return fmt::sprintf(kSharingTemplate, singleQuoted(cable), singleQuoted(internet),
                      enable ? "true" : "false");
}

Command sharingOnCommand(const Iface& i, std::string_view internet) {
  return powershell(i, internet, true);
}

Command sharingOffCommand(const Iface& i) { return powershell(i, "", false); }

Command arpCommand() {
  const auto limit = durations().arpLimit;
  return {"arp",
          "ARP.EXE",
          {"-a"},
          limit,
          "Windows did not list its neighbours (arp) within " + durationText(limit)};
}
