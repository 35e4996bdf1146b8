#pragma once
#include <string>
#include <vector>

#include "error.h"

// Starts `program` with `args` (each reaching it as one argument) and does
// not wait for it. Only a failure to start it is an error.
Status startDetached(const std::string& program, const std::vector<std::string>& args);
