#pragma once
#include <string>
#include <vector>

#include "base/actions.h"
#include "base/settings.h"

// The real steps. NoNet leaves the network settings alone in step 1; MaxHours
// bounds each action.
class Runner : public Actions {
 public:
  Runner(bool noNet, double maxHours, const Settings& settings)
      : NoNet(noNet), MaxHours(maxHours), settings_(settings) {}

  Status CollectReport(const Context& ctx, int64_t number, const Access& access) override;
  Status ShareInternet(const Context& ctx, int64_t number, const Access& access) override;

  // ctx bounded by MaxHours hours from now; 0 or less: already expired.
  Context limit(const Context& ctx) const;

  bool NoNet;
  double MaxHours;

 private:
  const Settings& settings_;
};

// Whether any of the host:port endpoints accepts a TCP connection.
bool internetOK(const std::vector<std::string>& endpoints);
// The comma-separated endpoint list of the build setting, split.
std::vector<std::string> probeEndpoints(const std::string& list);
