#include "net/windows_commands.h"

#include <gtest/gtest.h>

namespace {

using Args = std::vector<std::string>;

TEST(NetCommands, ArgumentLists) {
  const Iface eth2{"Ethernet 2", ""};
  EXPECT_EQ(configureCommand(eth2, "10.145.1.5"),
            (Command{"netsh",
                     {"interface", "ipv4", "set", "address", "name=Ethernet 2", "static",
                      "10.145.1.5", "255.255.255.0"}}));
  EXPECT_EQ(restoreCommand(eth2),
            (Command{"netsh", {"interface", "ipv4", "set", "address", "name=Ethernet 2", "dhcp"}}));
  EXPECT_EQ(arpCommand(), (Command{"arp", {"-a"}}));
  for (bool enable : {true, false})
    EXPECT_EQ(
        sharingCommand(eth2, enable),
        (Command{"powershell", {"-NoProfile", "-Command", sharingScript("Ethernet 2", enable)}}));
}

// The script as Windows receives it, typed out line by line.
std::string expectedScript(const std::string& quotedName, const std::string& flag) {
  return "\n"
         "$ErrorActionPreference = 'Stop'\n"
         "$cable = '" +
         quotedName +
         "'\n"
         "$enable = $" +
         flag +
         "\n"
         "Set-Service SharedAccess -StartupType Manual\n"
         "Start-Service SharedAccess\n"
         "$route = Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | "
         "Select-Object -First 1\n"
         "$internet = (Get-NetAdapter -InterfaceIndex $route.InterfaceIndex).Name\n"
         "if ($internet -eq $cable) { throw 'Internet is on the cable, not on Wi-Fi' }\n"
         "$share = New-Object -ComObject HNetCfg.HNetShare\n"
         "foreach ($c in @($share.EnumEveryConnection)) {\n"
         "  $name = $share.NetConnectionProps($c).Name\n"
         "  $cfg = $share.INetSharingConfigurationForINetConnection($c)\n"
         "  if ($cfg.SharingEnabled) { $cfg.DisableSharing() }\n"
         "  if ($enable -and $name -eq $internet) { $cfg.EnableSharing(0) }\n"
         "  if ($enable -and $name -eq $cable) { $cfg.EnableSharing(1) }\n"
         "}\n";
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
    EXPECT_EQ(sharingScript(c.name, true), expectedScript(c.quoted, "true")) << c.name;
    EXPECT_EQ(sharingScript(c.name, false), expectedScript(c.quoted, "false")) << c.name;
  }
}

}  // namespace
