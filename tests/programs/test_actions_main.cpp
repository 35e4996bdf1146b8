// The program with stand-in actions, for tests of the whole process: each
// step logs that it runs, waits for its context, then takes
// RESCUE_TEST_UNDO_MS milliseconds to "undo" before it returns.
// With RESCUE_TEST_TEARDOWN_MS set the step notes a change in the record
// that RESCUE_TEST_RECORD names before it waits, and as its context ends
// undoes it as the real steps do, with a teardown of that many
// milliseconds beside the undo (the tunnel's, in the real steps).
#include <chrono>
#include <cstdlib>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "log/output.h"
#include "net/leftovers.h"
#include "platform/signals.h"
#include "program.h"
#include "undo_step.h"

namespace {

std::chrono::milliseconds envMs(const char* name) {
  const char* value = std::getenv(name);
  return std::chrono::milliseconds(value ? std::atoi(value) : 0);
}

void undo() {
  sayln("test action undoing");
  std::this_thread::sleep_for(envMs("RESCUE_TEST_UNDO_MS"));
}

struct WaitingActions : Actions {
  Status CollectReport(const Context& ctx, int64_t number, const Access&) override {
    return run(ctx, number);
  }
  Status ShareInternet(const Context& ctx, int64_t number, const Access&) override {
    return run(ctx, number);
  }
  static Status run(const Context& ctx, int64_t number) {
    if (std::getenv("RESCUE_TEST_TEARDOWN_MS")) return runBeside(ctx, number);
    sayln("test action running for machine", number);
    ctx.wait();
    undo();
    sayln("test action undone");
    return fail(*ctx.err());
  }
  static Status runBeside(const Context& ctx, int64_t number) {
    const Iface cable{"Tolvaris test cable", ""};
    if (Status noted = noteChange(Change::Sharing, cable); !noted) return noted;
    UndoStep undoStep(ctx, [cable] {
      undo();
      forgetChange(Change::Sharing, cable);
      sayln("test action undone");
    });
    sayln("test action running for machine", number);
    ctx.wait();
    std::this_thread::sleep_for(envMs("RESCUE_TEST_TEARDOWN_MS"));
    return fail(*ctx.err());
  }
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
