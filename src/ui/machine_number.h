#pragma once
#include <cstdint>
#include <string_view>

#include "base/error.h"

// The machine number as typed: an optional sign and decimal digits, nothing
// else, and a number of the site plan. Errors are the page's sentence.
Result<int64_t> parseMachineNumber(std::string_view text);
