#pragma once
#include "actions.h"

// The real steps. NoNet leaves the network settings alone; MaxHours bounds
// each action.
class Runner : public Actions {
 public:
  Runner(bool noNet, double maxHours) : NoNet(noNet), MaxHours(maxHours) {}

  Status CollectReport(const Context& ctx, int64_t number, const Access& access) override;
  Status ShareInternet(const Context& ctx, int64_t number, const Access& access) override;

  // ctx bounded by MaxHours hours from now; 0 or less: already expired.
  Context limit(const Context& ctx) const;

  bool NoNet;
  double MaxHours;
};
