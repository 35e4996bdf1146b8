#pragma once
// What the relay host sees of a machine right now.
#include <chrono>
#include <string>

#include "base/error.h"

// Whether something on this host listens on TCP `port` (the relay's sshd
// holds a machine's ports only while its laptop is connected).
bool portListening(int64_t port);

// The body of GET / from the HTTP server at host:port (the laptop's live
// log, through its report forward).
Result<std::string> httpGet(const std::string& hostport, std::chrono::milliseconds timeout);
