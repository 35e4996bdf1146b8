#pragma once
// What the Windows network layer takes from the system beyond net.h, with
// the seams its tests use to run it against stand-ins.
#include <functional>
#include <string>

#include "base/error.h"
#include "net/internet_route.h"

// The IPv4 routes in force now, with their interfaces.
Result<RouteTable> activeRoutes();

// Tests only: the folder that stands for System32, where netsh, arp and
// PowerShell are run from; and the route table read in place of the
// system's. Empty: the system's own.
void setSystemFolderForTests(const std::string& folder);
void setRouteReaderForTests(std::function<Result<RouteTable>()> reader);
