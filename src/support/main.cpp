// tolvaris-support: issues access codes on the relay, lists and revokes
// them, shows how to reach a connected machine and prints the relay's sshd
// settings. Built with the relay user and bind address of the laptop program.
#include <unistd.h>

#include <iostream>

#include "support/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return runSupport(args, {RESCUE_RELAY_USER, RESCUE_RELAY_BIND, STDOUT_FILENO}, std::cout,
                    std::cerr);
}
