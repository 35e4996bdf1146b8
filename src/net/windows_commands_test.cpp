#include "net/windows_commands.h"

#include <gtest/gtest.h>

#include "base/durations.h"

namespace {

using Args = std::vector<std::string>;
using std::chrono::seconds;

TEST(NetCommands, ArgumentLists) {
  const Iface eth2{"Ethernet 2", ""};
  EXPECT_EQ(configureCommand(eth2, "10.145.1.5"),
            (Command{"netsh",
                     "netsh.exe",
                     {"interface", "ipv4", "set", "address", "name=Ethernet 2", "static",
                      "10.145.1.5", "255.255.255.0", "store=active"},
                     seconds(20),
                     "Windows did not finish setting the address of Ethernet 2 within 20s"}));
  EXPECT_EQ(restoreCommand(eth2),
            (Command{"netsh",
                     "netsh.exe",
                     {"interface", "ipv4", "set", "address", "name=Ethernet 2", "dhcp"},
                     seconds(20),
                     "Windows did not finish putting Ethernet 2 back on automatic addresses "
                     "(DHCP) within 20s"}));
  EXPECT_EQ(restoreCommand(eth2, true).Args, (Args{"interface", "ipv4", "set", "address",
                                                   "name=Ethernet 2", "dhcp", "store=active"}));
  EXPECT_EQ(arpCommand(), (Command{"arp",
                                   "ARP.EXE",
                                   {"-a"},
                                   seconds(20),
                                   "Windows did not list its neighbours (arp) within 20s"}));
  const Command on = sharingOnCommand(eth2, "Wi-Fi");
  EXPECT_EQ(on.Program, "powershell");
  EXPECT_EQ(on.SystemPath, "WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(on.Args, (Args{"-NoProfile", "-Command", sharingScript("Ethernet 2", "Wi-Fi", true)}));
  EXPECT_EQ(on.Limit, seconds(60));
  EXPECT_EQ(on.Stuck,
            "Windows did not finish switching Internet sharing on within 60s: its sharing "
            "service (SharedAccess) may be stuck, which a restart of the laptop clears");
  const Command off = sharingOffCommand(eth2);
  EXPECT_EQ(off.Args, (Args{"-NoProfile", "-Command", sharingScript("Ethernet 2", "", false)}));
  EXPECT_EQ(off.Limit, seconds(60));
  EXPECT_TRUE(off.Stuck.starts_with("Windows did not finish switching Internet sharing off "))
      << off.Stuck;
}

TEST(NetCommands, LimitsComeFromTheDurations) {
  const Durations saved = durations();
  durations().netshLimit = std::chrono::milliseconds(250);
  durations().sharingLimit = seconds(2);
  const Iface eth{"Ethernet", ""};
  EXPECT_EQ(restoreCommand(eth).Limit, std::chrono::milliseconds(250));
  EXPECT_TRUE(restoreCommand(eth).Stuck.ends_with(" within 250ms"));
  EXPECT_EQ(sharingOffCommand(eth).Limit, seconds(2));
  durations() = saved;
}

// The script as Windows receives it, typed out line by line.
std::string expectedScript(const std::string& cable, const std::string& internet,
                           const std::string& flag) {
  return "\n"
         "$ErrorActionPreference = 'Stop'\n"
         "if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') { exit 3 }\n"
         "$cable = '" +
         cable +
         "'\n"
         "$internet = '" +
         internet +
         "'\n"
         "$enable = $" +
         flag +
         "\n"
         "Set-Service SharedAccess -StartupType Manual\n"
         "Start-Service SharedAccess\n"
         "$share = New-Object -ComObject HNetCfg.HNetShare\n"
         "$present = @{}\n"
         "$failed = @()\n"
         "foreach ($c in @($share.EnumEveryConnection)) {\n"
         "  $name = '?'\n"
         "  try {\n"
         "    $props = $share.NetConnectionProps($c)\n"
         "    $name = $props.Name\n"
         "    if ($props.Status -eq 4) { continue }\n"
         "    $cfg = $share.INetSharingConfigurationForINetConnection($c)\n"
         "    if ($cfg.SharingEnabled) { $cfg.DisableSharing() }\n"
         "    $present[$name] = $cfg\n"
         "  } catch {\n"
         "    $failed += \"${name}: $($_.Exception.Message)\"\n"
         "  }\n"
         "}\n"
         "if ($failed) { Write-Output ('Sharing not switched off on ' + ($failed -join '; ')) }\n"
         "if (-not $enable) { if ($failed) { exit 1 } else { exit 0 } }\n"
         "if (-not $present.ContainsKey($internet)) { throw \"No connection named '$internet' to "
         "share\" }\n"
         "if (-not $present.ContainsKey($cable)) { throw \"No connection named '$cable' to share "
         "onto\" }\n"
         "$present[$internet].EnableSharing(0)\n"
         "$present[$cable].EnableSharing(1)\n";
}

TEST(SharingScript, ByteForByte) {
  const struct {
    const char* name;
    const char* quoted;
  } cases[] = {
      {"Ethernet", "Ethernet"},
      {"Bob's USB", "Bob''s USB"},
      {"''", "''''"},
      {"100% LAN %s", "100% LAN %s"},
      // PowerShell also ends a single-quoted string at typographic quotes.
      {"Bob\u2019s \u2018USB\u2019", "Bob\u2019\u2019s \u2018\u2018USB\u2019\u2019"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sharingScript(c.name, "Wi-Fi", true), expectedScript(c.quoted, "Wi-Fi", "true"))
        << c.name;
    EXPECT_EQ(sharingScript("Ethernet", c.name, true), expectedScript("Ethernet", c.quoted, "true"))
        << c.name;
    EXPECT_EQ(sharingScript(c.name, "", false), expectedScript(c.quoted, "", "false")) << c.name;
  }
}

size_t at(const std::string& script, const std::string& text) {
  const size_t pos = script.find(text);
  EXPECT_NE(pos, std::string::npos) << text;
  return pos;
}

// What makes the script safe, stated apart from its exact text: switching
// off never depends on a route or on the Internet connection, one
// connection's failure cannot end the off pass, and nothing is switched on
// before every connection has been switched off.
TEST(SharingScript, ThreePasses) {
  for (bool enable : {false, true}) {
    const std::string s = sharingScript("Ethernet", enable ? "Wi-Fi" : "", enable);
    EXPECT_EQ(s.find("Route"), std::string::npos);
    // A policy that forbids the sharing manager is seen before any change.
    EXPECT_LT(at(s, "LanguageMode -ne 'FullLanguage') { exit " + std::to_string(kSharingForbidden) +
                        " }"),
              at(s, "Set-Service"));
    EXPECT_EQ(s.find("Get-NetAdapter"), std::string::npos);
    const size_t loop = at(s, "foreach ($c in @($share.EnumEveryConnection)) {\n");
    const size_t loopEnd = at(s, "\n}\n");
    const size_t tryAt = at(s, "  try {\n"), catchAt = at(s, "  } catch {\n");
    // Every call on a connection lies inside the try of the off pass.
    for (const char* call :
         {"NetConnectionProps", "INetSharingConfigurationForINetConnection", "DisableSharing"}) {
      EXPECT_GT(at(s, call), tryAt) << call;
      EXPECT_LT(at(s, call), catchAt) << call;
    }
    EXPECT_LT(loop, tryAt);
    EXPECT_LT(catchAt, loopEnd);
    // The off form ends before the Internet connection is even looked at.
    const size_t offEnds = at(s, "if (-not $enable) {");
    EXPECT_GT(offEnds, loopEnd);
    EXPECT_EQ(s.find("$internet", loopEnd), s.find("$internet", offEnds)) << "used after the end";
    const size_t pub = at(s, "EnableSharing(0)"), priv = at(s, "EnableSharing(1)");
    EXPECT_LT(offEnds, pub);
    EXPECT_LT(pub, priv);
    // Both connections are found before either is switched on.
    EXPECT_LT(at(s, "ContainsKey($cable)"), pub);
  }
}

}  // namespace
