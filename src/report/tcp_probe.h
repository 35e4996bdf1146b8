#pragma once
// TCP connect with a time limit, for probes that only ask whether a host
// and port accept a connection.
#include <chrono>
#include <string>

#include "base/error.h"

// Connects to host and port (a decimal port text) within `timeout`, name
// look-up included, and closes the connection at once; nothing is sent.
// The error names the address and why the connection failed.
Status tcpProbe(const std::string& host, const std::string& port,
                std::chrono::milliseconds timeout);
