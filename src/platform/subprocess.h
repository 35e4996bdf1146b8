#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

// Starts `program` with `args` (each reaching it as one argument) and does
// not wait for it. Only a failure to start it is an error.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

// Which of a child's output streams are collected; the other is discarded.
enum class Collect {
  Combined,  // standard output and standard error, interleaved
  Stdout,
};

// How a child ended and what it wrote.
struct Finished {
  std::string Output;
  int64_t ExitCode = 0;  // when Signal is 0
  int Signal = 0;        // POSIX: the signal that ended it

  bool ok() const { return Signal == 0 && ExitCode == 0; }
  // "exit status 3", "signal: Killed".
  std::string status() const;
};

// Runs `program` with `args` and an empty standard input, and waits for it to
// end. The program name is looked up on the search path. An error means it
// could not be started; how it ended is in the result.
Result<Finished> runProcess(const std::string& program, const std::vector<std::string>& args,
                            Collect which);
