#include "net/internet_route.h"

namespace {

bool covers(const Route& r, uint32_t to) {
  if (r.Length <= 0) return true;
  const uint32_t mask = r.Length >= 32 ? ~0u : ~0u << (32 - r.Length);
  return (r.Prefix & mask) == (to & mask);
}

const RouteInterface* interfaceOf(const RouteTable& table, uint32_t index) {
  for (const RouteInterface& i : table.Interfaces)
    if (i.Index == index) return &i;
  return nullptr;
}

}  // namespace

std::optional<std::string> routeInterface(const RouteTable& table, uint32_t to) {
  const RouteInterface* best = nullptr;
  int bestLength = -1;
  uint64_t bestMetric = 0;
  for (const Route& r : table.Routes) {
    const RouteInterface* i = interfaceOf(table, r.Interface);
    if (!i || !i->Up || !covers(r, to)) continue;
    const uint64_t metric = uint64_t(r.Metric) + i->Metric;
    if (r.Length > bestLength || (r.Length == bestLength && metric < bestMetric)) {
      best = i;
      bestLength = r.Length;
      bestMetric = metric;
    }
  }
  if (!best) return std::nullopt;
  return best->Name;
}
