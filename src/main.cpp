#include "program.h"
#include "runner.h"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return runProgram(args, [](const Options& o) {
    return std::make_unique<Runner>(o.noNetConfig, o.maxHours);
  });
}
