#pragma once
// tolvaris-support's command line: the subcommands and their output.
#include <iosfwd>
#include <string>
#include <vector>

// Exit statuses: 0 done, 1 failed (not connected, nothing matched, an I/O
// error), 2 bad input (nothing was changed).
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct SupportOptions {
  std::string relayUser;  // whose authorized_keys is the default keys file
  std::string relayBind;  // the address the laptops bind their forwards to
  int outputFd = -1;      // the descriptor behind `out`, to notice its reader going
};

int runSupport(const std::vector<std::string>& args, const SupportOptions& options,
               std::ostream& out, std::ostream& err);
