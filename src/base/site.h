#pragma once
// The fixed address and relay-port plan of each machine number, and the
// remote port forwards that the two steps open through the relay.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

inline constexpr int64_t kMaxMachineNumber = 50;

struct Site {
  int64_t Number = 0;
  std::string Router;  // router on the machine's LAN
  std::string RevPi;   // controller on the machine's LAN
  std::string Local;   // the laptop's own address on the cable in step 1
  int64_t PortSSH = 0;
  int64_t PortHTTPS = 0;
  int64_t PortRevPi = 0;
  int64_t PortReport = 0;

  bool operator==(const Site&) const = default;
};

struct Forward {
  std::string Name;  // label used in the tunnel's error texts
  int64_t RelayPort = 0;
  std::string TargetAddr;  // host:port the laptop connects to
  bool Optional = false;   // a refused listen skips it instead of failing

  bool operator==(const Forward&) const = default;
};

// The plan of machine n (1 to kMaxMachineNumber).
Result<Site> SiteFor(int64_t n);

// Step 1, laptop on the router's LAN: router SSH and web, controller SSH.
std::vector<Forward> lanForwards(const Site& s);

// Step 2, laptop feeding the router's WAN port at `router` on the sharing
// subnet: router SSH and web only. Only the site's ports are used.
std::vector<Forward> wanForwards(const Site& s, const std::string& router);
