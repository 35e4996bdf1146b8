#pragma once
#include <string>

#include "base/error.h"

// Opens url through the desktop's Explorer, which runs with the person's own
// (not elevated) token. An error when there is no desktop shell to ask.
Status openInUserShell(const std::string& url);
