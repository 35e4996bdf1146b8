#pragma once
// Which connection carries this computer's traffic to the Internet: the one
// Internet Connection Sharing shares onto the cable. Chosen the way the IPv4
// stack chooses a route, from the routes in force now.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Route {
  uint32_t Prefix = 0;  // host order: 10.0.0.0 is 0x0A000000
  int Length = 0;       // prefix length, 0..32
  uint32_t Interface = 0;
  uint32_t Metric = 0;  // the route's own metric
};

struct RouteInterface {
  uint32_t Index = 0;
  std::string Name;  // the connection name
  bool Up = false;   // operational state
  uint32_t Metric = 0;
};

struct RouteTable {
  std::vector<Route> Routes;  // the active store only: no persistent routes
  std::vector<RouteInterface> Interfaces;
};

// An address that stands for the Internet when the routes are looked up;
// nothing is sent to it. It lies in 0.0.0.0/1, as VPNs that take all
// traffic with 0.0.0.0/1 and 128.0.0.0/1 route it.
inline constexpr uint32_t kInternetAddress = 0x01010101;  // 1.1.1.1

// The name of the interface whose route towards `to` the stack takes: the
// longest matching prefix, then the lowest sum of route and interface
// metric, among interfaces that are up; the earlier route on a tie.
// Nothing when no route leads there.
std::optional<std::string> routeInterface(const RouteTable& table, uint32_t to = kInternetAddress);
