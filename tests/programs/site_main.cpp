// The program as the end-to-end tests run it on the simulated site: the
// real entry with the site's settings (siteSettings(), written by
// site/settings.cmake), except that SITE_CABLE_WAIT_MS and SITE_ROUTER_WAIT_MS may
// shorten the two longest waits, so their time-outs can be reached, and
// SITE_KEEPALIVE_MS the keepalive period, so a lost relay shows sooner.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/durations.h"
#include "platform/signals.h"
#include "program.h"
#include "runner.h"

const Settings& siteSettings();

namespace {

void shorten(std::chrono::milliseconds& wait, const char* variable) {
  if (const char* ms = std::getenv(variable)) wait = std::chrono::milliseconds(std::atoll(ms));
}

}  // namespace

int main(int argc, char** argv) {
  hardenProcess();
  shorten(durations().cableWait, "SITE_CABLE_WAIT_MS");
  shorten(durations().routerWait, "SITE_ROUTER_WAIT_MS");
  shorten(durations().keepalive, "SITE_KEEPALIVE_MS");
  std::vector<std::string> args(argv + 1, argv + argc);
  return runProgram(args, siteSettings(), [](const Options& o, const Settings& settings) {
    return std::make_unique<Runner>(o.noNetConfig, o.maxHours, settings);
  });
}
