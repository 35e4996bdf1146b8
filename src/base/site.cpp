#include "base/site.h"

#include <fmt/format.h>

#include <string_view>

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
  Site s{n, addr(host), addr(host + 1), addr(local)};
  for (const PortPlan& p : kPortPlan) {
    const std::string_view name = p.name;
    int64_t* field = name == "router ssh"    ? &s.PortSSH
                     : name == "router web"  ? &s.PortHTTPS
                     : name == "machine ssh" ? &s.PortRevPi
                     : name == "report"      ? &s.PortReport
                                             : nullptr;
    if (field) *field = relayPortOf(s, p);
  }
  return s;
}

int64_t relayPortOf(const Site& s, const PortPlan& p) { return 20000 + s.Number * 10 + p.offset; }

std::vector<Forward> lanForwards(const Site& s) {
  std::vector<Forward> out;
  for (const PortPlan& p : kPortPlan) {
    if (p.target == PortTarget::Report) continue;  // added by support access
    const std::string& host = p.target == PortTarget::Router ? s.Router : s.RevPi;
    out.push_back({p.name, relayPortOf(s, p), joinHostPort(host, p.targetPort), p.optional});
  }
  return out;
}

std::vector<Forward> wanForwards(const Site& s, const std::string& router) {
  std::vector<Forward> out;
  for (const PortPlan& p : kPortPlan)
    if (p.step2 && p.target == PortTarget::Router)
      out.push_back({p.name, relayPortOf(s, p), joinHostPort(router, p.targetPort), p.optional});
  return out;
}

Forward reportForward(const Site& s, const std::string& reportAddr) {
  for (const PortPlan& p : kPortPlan)
    if (p.target == PortTarget::Report) return {p.name, s.PortReport, reportAddr, p.optional};
  return {};
}
