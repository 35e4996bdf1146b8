// The program with stand-in actions, for tests of the whole process: each
// step logs that it runs, waits for its context, then takes
// RESCUE_TEST_UNDO_MS milliseconds to "undo" before it returns.
// On Windows with RESCUE_STANDIN_DIR and RESCUE_TEST_TEARDOWN_MS set, step 2
// instead switches sharing on for real (Windows' commands replaced by the
// recording stand-ins in that folder's "sys", the Internet on a Wi-Fi
// route, the record where RESCUE_TEST_RECORD says) and undoes it as step 2
// does, as its context ends, with a teardown of that many milliseconds
// beside the undo (the tunnel's, in step 2).
#include <chrono>
#include <cstdlib>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "log/output.h"
#include "net/leftovers.h"
#include "net/net_common.h"
#ifdef _WIN32
#include "net/net_windows.h"
#endif
#include "platform/signals.h"
#include "program.h"
#include "undo_step.h"

namespace {

std::chrono::milliseconds envMs(const char* name) {
  const char* value = std::getenv(name);
  return std::chrono::milliseconds(value ? std::atoi(value) : 0);
}

void slowUndo() {
  sayln("test action undoing");
  std::this_thread::sleep_for(envMs("RESCUE_TEST_UNDO_MS"));
}

struct WaitingActions : Actions {
  Status CollectReport(const Context& ctx, int64_t number, const Access&) override {
    return run(ctx, number);
  }
  Status ShareInternet(const Context& ctx, int64_t number, const Access&) override {
#ifdef _WIN32
    const char* standins = std::getenv("RESCUE_STANDIN_DIR");
    if (standins && std::getenv("RESCUE_TEST_TEARDOWN_MS"))
      return shareBeside(ctx, number, standins);
#endif
    return run(ctx, number);
  }
  static Status run(const Context& ctx, int64_t number) {
    sayln("test action running for machine", number);
    ctx.wait();
    slowUndo();
    sayln("test action undone");
    return fail(*ctx.err());
  }
#ifdef _WIN32
  // Step 2's own change and undo, against the stand-ins.
  static Status shareBeside(const Context& ctx, int64_t number, const char* standins) {
    setSystemFolderForTests(std::string(standins) + "\\sys");
    setRouteReaderForTests([]() -> Result<RouteTable> {
      return RouteTable{{{0, 0, 11, 0}}, {{11, "Wi-Fi", true, 50}}};
    });
    auto undo = shareInternet({"Tolvaris test cable", ""});
    if (!undo) return fail(Error::wrap("Internet sharing failed: ", undo.error()));
    UndoStep stopStep(ctx, [undo = std::move(*undo)] {
      undo();
      sayln("Sharing stopped.");
    });
    sayln("test action running for machine", number);
    ctx.wait();
    std::this_thread::sleep_for(envMs("RESCUE_TEST_TEARDOWN_MS"));
    return fail(*ctx.err());
  }
#endif
};

}  // namespace

int main(int argc, char** argv) {
  hardenProcess();
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (const char* record = std::getenv("RESCUE_TEST_RECORD")) setLeftoversPath(record);
  return runProgram({argv + 1, argv + argc}, buildSettings(), [](const Options&, const Settings&) {
    return std::make_unique<WaitingActions>();
  });
}
