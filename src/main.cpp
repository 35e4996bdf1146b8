#include "platform/console.h"
#include "program.h"
#include "runner.h"

int main(int argc, char** argv) {
  ConsoleSetup console;
  std::vector<std::string> args(argv + 1, argv + argc);
  return runProgram(args, buildSettings(), [](const Options& o, const Settings& settings) {
    return std::make_unique<Runner>(o.noNetConfig, o.maxHours, settings);
  });
}
