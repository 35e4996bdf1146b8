#include "net/internet_route.h"

#include <gtest/gtest.h>

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Interface indexes of the tables below.
enum : uint32_t { kWifi = 11, kDock = 7, kVpn = 23, kCable = 5 };

std::vector<RouteInterface> laptop(bool dockUp, bool vpnUp) {
  return {{kWifi, "Wi-Fi", true, 50},
          {kDock, "Ethernet 3", dockUp, 25},
          {kVpn, "Company VPN", vpnUp, 1},
          {kCable, "Ethernet", true, 25}};
}

TEST(RouteInterface, TheRouteTheStackTakes) {
  const Route wifiDefault{0, 0, kWifi, 0};
  const Route dockDefault{0, 0, kDock, 0};
  const Route cableSubnet{ip(192, 168, 137, 0), 24, kCable, 256};
  const struct {
    const char* name;
    RouteTable table;
    uint32_t to;
    std::optional<std::string> want;
  } cases[] = {
      {"Wi-Fi alone",
       {{wifiDefault, cableSubnet}, laptop(false, false)},
       kInternetAddress,
       "Wi-Fi"},
      {"dock and Wi-Fi: the interface metric decides",
       {{wifiDefault, dockDefault}, laptop(true, false)},
       kInternetAddress,
       "Ethernet 3"},
      {"route metric alone would take Wi-Fi; the sum takes the dock",
       {{wifiDefault, {0, 0, kDock, 10}}, laptop(true, false)},
       kInternetAddress,
       "Ethernet 3"},
      {"dock unplugged: its route lingers on an interface that is down",
       {{dockDefault, wifiDefault}, laptop(false, false)},
       kInternetAddress,
       "Wi-Fi"},
      {"VPN taking all traffic with two halves beats the default route",
       {{wifiDefault, {0, 1, kVpn, 0}, {ip(128, 0, 0, 0), 1, kVpn, 0}}, laptop(false, true)},
       kInternetAddress,
       "Company VPN"},
      {"the upper half too",
       {{wifiDefault, {0, 1, kVpn, 0}, {ip(128, 0, 0, 0), 1, kVpn, 0}}, laptop(false, true)},
       ip(200, 1, 2, 3),
       "Company VPN"},
      {"split-tunnel VPN: only company subnets go through it",
       {{wifiDefault, {ip(10, 0, 0, 0), 8, kVpn, 0}, {ip(172, 16, 0, 0), 12, kVpn, 0}},
        laptop(false, true)},
       kInternetAddress,
       "Wi-Fi"},
      {"VPN disconnected, its routes still listed",
       {{wifiDefault, {0, 1, kVpn, 0}, {ip(128, 0, 0, 0), 1, kVpn, 0}}, laptop(false, false)},
       kInternetAddress,
       "Wi-Fi"},
      {"offline: no route beyond the cable's subnet",
       {{cableSubnet}, laptop(true, true)},
       kInternetAddress,
       std::nullopt},
      {"a route on an interface the table does not name",
       {{{0, 0, 99, 0}}, laptop(true, true)},
       kInternetAddress,
       std::nullopt},
      {"equal sums: the earlier route",
       {{dockDefault, {0, 0, kCable, 0}}, laptop(true, false)},
       kInternetAddress,
       "Ethernet 3"},
      {"a host route is longer than any default",
       {{wifiDefault, {kInternetAddress, 32, kDock, 500}}, laptop(true, false)},
       kInternetAddress,
       "Ethernet 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(routeInterface(c.table, c.to), c.want) << c.name;
}

}  // namespace
