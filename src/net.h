#pragma once
#include <string>

#include "error.h"

// Platform network layer and the few system facilities next to it. One
// file per platform implements this header: net_windows.cpp, net_linux.cpp.

// Whether the process may change network settings: an elevated token on
// Windows, effective root on Linux.
bool isAdmin();
// Never relaunches anything: tells the person how to start the program.
Error relaunchAsAdmin();
// Starts the default browser on url without waiting for it.
Status openBrowser(const std::string& url);
