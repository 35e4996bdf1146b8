#include "program.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/durations.h"
#include "base/settings.h"
#include "base/task_group.h"
#include "log/diag_log.h"
#include "log/output.h"
#include "net/leftovers.h"
#include "net/net.h"
#include "platform/instance.h"
#include "platform/signals.h"
#include "ui/ui.h"

void pauseOnWindows() {
  consoleOnly("\nPress Enter to close this window.");
  output().drainConsole(durations().consoleDrain);
  for (int c = std::getchar(); c != EOF && c != '\n';) c = std::getchar();
}

namespace {
// Another instance serves the page already: a second one on the same cable
// would undo the first one's changes and write into the same report file.
// What answers on the claim may not be the first instance at all (anyone
// can take a name first): it reaches the console escaped.
int refuseSecondInstance(const InstanceClaim& claim) {
  std::string address = claim.publishedAddress();
  // The first one may still be starting (the person double-clicked twice).
  const auto end = std::chrono::steady_clock::now() + durations().firstAddress;
  while (address.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    address = claim.publishedAddress();
  }
  if (address.empty())
    consoleOnly("Tolvaris rescue is already running on this laptop: please use its window.\n");
  else
    consoleOnly(
        "Tolvaris rescue is already running on this laptop: please use its window, or "
        "open its page at " +
        escapeControls(address) + "\n");
  pauseOnWindows();
  return 1;
}
}  // namespace

int runProgram(const std::vector<std::string>& args, Settings settings,
               const MakeActions& makeActions) {
  ParsedFlags flags = parseFlags(args);
  if (flags.outcome != ParsedFlags::Run) {
    std::fputs(flags.message.c_str(), stderr);
    return flags.outcome == ParsedFlags::Help ? 0 : 2;
  }
  const Options& options = flags.options;

  InstanceClaim claim;
  if (!claim.first()) return refuseSecondInstance(claim);

  openReport();
  say("Tolvaris rescue %s\n\n", settings.version);
  if (!options.noNetConfig && !isAdmin()) {
    sayln("Administrator rights are needed to change the network settings.");
    sayln("ERROR:", relaunchAsAdmin());
    pauseOnWindows();
    return 1;
  }
  undoLeftovers();

  // Said at once: on Windows the console may close within seconds. Only an
  // action changes network settings, so only then is there any to restore.
  std::atomic<const UI*> shownUI{nullptr};
  auto watch = std::make_unique<SignalWatch>([noNet = options.noNetConfig, &shownUI] {
    const UI* ui = shownUI.load();
    if (!noNet && ui && ui->actionRunning()) sayln("Stopping: restoring the network settings...");
  });
  std::unique_ptr<Actions> actions = makeActions(options, settings);
  UI ui(*actions, settings);
  shownUI = &ui;
  if (options.skipStep1) ui.presetStep1Done();
  ui.onListening([&claim](const std::string& address) { claim.publish(address); });
  if (Status served = ui.Serve(watch->context(), !options.noBrowser); !served) {
    sayln("ERROR:", served.error());
    pauseOnWindows();
    std::_Exit(1);  // straight out: the fatal path does not end the watch
  }
  watch.reset();
  // A report or check given up by Stop leaves probes running up to their
  // limits: the program ends after them, not while they are inside libcurl.
  waitForBackgroundTasks();
  output().drainConsole(durations().consoleDrain);
  return 0;
}
