#include "platform/signals.h"
#include "program.h"
#include "runner.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

int main(int argc, char** argv) {
  hardenProcess();
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
  // Texts go out byte for byte: no line feed becomes CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return runProgram(args, buildSettings(), [](const Options& o, const Settings& settings) {
    return std::make_unique<Runner>(o.noNetConfig, o.maxHours, settings);
  });
}
