#pragma once
#include <chrono>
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
  // The limit it ran into and was ended at; zero when it ended by itself.
  std::chrono::milliseconds TimedOut{};

  bool ok() const { return Signal == 0 && ExitCode == 0 && TimedOut.count() == 0; }
  // "exit status 3", "signal: Killed", "no answer within 20s, ended".
  std::string status() const;
};

// Runs `program` with `args` and an empty standard input, and waits for it to
// end. The program name is looked up on the search path unless it is a path.
// An error means it could not be started; how it ended is in the result.
// With a `limit`, a child still running when it passes is ended: on Windows
// together with every process it started, as they all share one job object
// (which also covers output that such a process holds open); on POSIX the
// child alone.
Result<Finished> runProcess(const std::string& program, const std::vector<std::string>& args,
                            Collect which, std::chrono::milliseconds limit = {});
