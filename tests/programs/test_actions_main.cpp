// The program with stand-in actions, for tests of the whole process: each
// step logs that it runs, waits for its context, then takes
// RESCUE_TEST_UNDO_MS milliseconds to "undo" before it returns.
#include <chrono>
#include <cstdlib>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "log/output.h"
#include "platform/signals.h"
#include "program.h"

namespace {

struct WaitingActions : Actions {
  Status CollectReport(const Context& ctx, int64_t number, const Access&) override {
    return run(ctx, number);
  }
  Status ShareInternet(const Context& ctx, int64_t number, const Access&) override {
    return run(ctx, number);
  }
  static Status run(const Context& ctx, int64_t number) {
    sayln("test action running for machine", number);
    ctx.wait();
    sayln("test action undoing");
    const char* undo = std::getenv("RESCUE_TEST_UNDO_MS");
    std::this_thread::sleep_for(std::chrono::milliseconds(undo ? std::atoi(undo) : 0));
    sayln("test action undone");
    return fail(*ctx.err());
  }
};

}  // namespace

int main(int argc, char** argv) {
  hardenProcess();
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  return runProgram({argv + 1, argv + argc}, buildSettings(), [](const Options&, const Settings&) {
    return std::make_unique<WaitingActions>();
  });
}
