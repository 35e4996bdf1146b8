#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/console.h"
#include "platform/signals.h"
#include "program.h"
#include "runner.h"

int main(int argc, char** argv) {
  hardenProcess();
#ifdef _WIN32
  // DLLs loaded from here on (by libgcrypt, curl, COM) come from System32
  // only, never from the exe's folder or the current one. The import
  // table's DLLs are covered by the load configuration.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#endif
  ConsoleSetup console;
  std::vector<std::string> args(argv + 1, argv + argc);
  return runProgram(args, buildSettings(), [](const Options& o, const Settings& settings) {
    return std::make_unique<Runner>(o.noNetConfig, o.maxHours, settings);
  });
}
