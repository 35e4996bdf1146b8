#pragma once
// Makes this host a relay, as root: the relay user and its keys file, the
// support group with its sudo rule and the audit log's folder, and the
// relay user's sshd settings as a drop-in, listening on the laptops' port
// too. Each piece is made only when it is missing or differs, so a second
// run changes nothing; sshd's settings are checked with `sshd -t` before
// sshd reloads them, and a failing check leaves the old ones in place.
#include <ostream>
#include <string>

#include "base/error.h"

struct RelaySetup {
  std::string user;      // the relay user the laptops log in as
  std::string bind;      // where their forwards listen
  int port = 8443;       // the port the laptops are built for
  std::string host;      // the relay's name in the laptops' build line
  std::string toolPath;  // this program, for the sudo rule
};

// What changed goes to `out`, a line each; last, the laptop's build line.
Status setUpRelay(const RelaySetup& setup, std::ostream& out);
