#include "base/site.h"

#include <fmt/format.h>

#include "base/hostport.h"

Result<Site> SiteFor(int64_t n) {
  if (n < 1 || n > kMaxMachineNumber)
    return fail(fmt::format("machine number must be between 1 and {}", kMaxMachineNumber));
  // Numbers 1-25 use 10.145.1.x and 26-50 10.145.2.x, hosts 10, 20, ..., 250.
  const int64_t subnet = n <= 25 ? 1 : 2;
  const int64_t host = n <= 25 ? n * 10 : n * 10 - 250;
  // The laptop sits 9 above the router, except where that leaves the /24.
  const int64_t local = host + 9 > 254 ? host - 1 : host + 9;
  const auto addr = [&](int64_t octet) { return fmt::format("10.145.{}.{}", subnet, octet); };
  // Each machine owns ten relay ports from 20000 + n*10 and uses four.
  const int64_t base = 20000 + n * 10;
  return Site{n, addr(host), addr(host + 1), addr(local), base, base + 1, base + 2, base + 3};
}

std::vector<Forward> lanForwards(const Site& s) {
  return {
      {"router ssh", s.PortSSH, joinHostPort(s.Router, 22), false},
      {"router web", s.PortHTTPS, joinHostPort(s.Router, 443), false},
      {"machine ssh", s.PortRevPi, joinHostPort(s.RevPi, 22), false},
  };
}

std::vector<Forward> wanForwards(const Site& s, const std::string& router) {
  return {
      {"router ssh", s.PortSSH, joinHostPort(router, 22), false},
      {"router web", s.PortHTTPS, joinHostPort(router, 443), false},
  };
}
