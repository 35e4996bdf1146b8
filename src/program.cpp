#include "program.h"

#include <cstdio>

#include "net/leftovers.h"
#include "net/net.h"
#include "log/output.h"
#include "base/settings.h"
#include "platform/signals.h"
#include "ui/ui.h"

void pauseOnWindows() {
  std::fputs("\nPress Enter to close this window.", stdout);
  std::fflush(stdout);
  for (int c = std::getchar(); c != EOF && c != '\n';) c = std::getchar();
}

int runProgram(const std::vector<std::string>& args, Settings settings,
               const MakeActions& makeActions) {
  ParsedFlags flags = parseFlags(args);
  if (flags.outcome != ParsedFlags::Run) {
    std::fputs(flags.message.c_str(), stderr);
    return flags.outcome == ParsedFlags::Help ? 0 : 2;
  }
  const Options& options = flags.options;

  openReport();
  say("Tolvaris rescue %s\n\n", settings.version);
  if (!options.noNetConfig && !isAdmin()) {
    sayln("Administrator rights are needed to change the network settings.");
    sayln("ERROR:", relaunchAsAdmin());
    pauseOnWindows();
    return 1;
  }
  undoLeftovers();

  auto watch = std::make_unique<SignalWatch>();
  std::unique_ptr<Actions> actions = makeActions(options, settings);
  UI ui(*actions, settings);
  if (options.skipStep1) ui.presetStep1Done();
  if (Status served = ui.Serve(watch->context(), !options.noBrowser); !served) {
    sayln("ERROR:", served.error());
    pauseOnWindows();
    std::fflush(stdout);
    std::_Exit(1);  // straight out: the fatal path does not end the watch
  }
  watch.reset();
  return 0;
}
