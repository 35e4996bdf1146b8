#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/actions.h"
#include "flags.h"

using MakeActions = std::function<std::unique_ptr<Actions>(const Options&)>;

// The whole run of the program after the program name: flags, report file,
// banner, rights check, process context, then the page until a signal.
// Returns the exit status: 0 normal, 1 fatal start-up error, 2 bad flags.
int runProgram(const std::vector<std::string>& args, const MakeActions& makeActions);

// "\nPress Enter to close this window." then waits for one line of input.
void pauseOnWindows();
