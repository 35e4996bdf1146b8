#pragma once
// What the relay host sees of a machine right now.
#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

// Whether something on this host listens on TCP `port` (the relay's sshd
// holds a machine's ports only while its laptop is connected).
bool portListening(int64_t port);

// The processes holding a listening socket on any of `ports`: for a
// machine's relay ports, the sshd process of its laptop's session. Only
// those this user may inspect (all of them as root).
std::set<pid_t> listeningProcesses(const std::vector<int64_t>& ports);

// The body of GET / from the HTTP server at host:port (the laptop's live
// log, through its report forward).
Result<std::string> httpGet(const std::string& hostport, std::chrono::milliseconds timeout);
