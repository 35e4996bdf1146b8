#pragma once
#include <string>
#include <string_view>
#include <vector>

// The command line of one run.
struct Options {
  bool noNetConfig = false;
  double maxHours = 8;
  bool noBrowser = false;
  bool skipStep1 = false;
};

struct ParsedFlags {
  enum Outcome { Run, Help, Bad } outcome = Run;
  Options options;
  std::string message;  // for standard error: complaint and usage, or usage
};

// Flags take one or two hyphens; booleans are bare or =true/=false; a value
// follows "=" or comes as the next argument. The first argument that is not
// a flag ends the flags, and it and the rest are ignored.
ParsedFlags parseFlags(const std::vector<std::string>& args);
std::string usage();
