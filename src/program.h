#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/actions.h"
#include "base/settings.h"
#include "flags.h"

// Makes the steps for the flags; `settings` outlives them.
using MakeActions =
    std::function<std::unique_ptr<Actions>(const Options&, const Settings& settings)>;

// The whole run of the program after the program name, with the build
// settings it was made with: flags, report file, banner, rights check,
// process context, then the page until a signal.
// Returns the exit status: 0 normal, 1 fatal start-up error, 2 bad flags.
int runProgram(const std::vector<std::string>& args, Settings settings,
               const MakeActions& makeActions);

// "\nPress Enter to close this window." then waits for one line of input.
void pauseOnWindows();
