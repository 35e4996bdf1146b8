#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Hands text to a console on a thread of its own. A console write can block
// for as long as the person likes (a selection in the Windows console, a
// pipe nobody reads); posting never does, so no lock of the program is ever
// held across a console write.
class ConsoleWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit ConsoleWriter(Sink sink);
  ~ConsoleWriter();  // writes what is queued, then ends; waits for the sink
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues the text; returns at once.
  void post(std::string_view text);
  // Waits until everything posted so far has been written, at most `limit`.
  // Returns whether it was.
  bool drain(std::chrono::milliseconds limit);

 private:
  void run();

  Sink sink_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool ending_ = false;
  std::thread thread_;
};

// Raw writes to standard output and standard error, past the C library's
// stream locks, so a blocked console cannot hold them at process exit.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);
