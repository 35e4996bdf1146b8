#pragma once
// Real HTTP and HTTPS servers and bare TCP listeners from test_peers.py, for
// tests of the probes. On POSIX the test starts the script itself, in the
// calling thread's network namespace. A Windows test binary runs under Wine
// and cannot start it: a ctest entry runs the binary through the script,
// which passes the servers' addresses in RESCUE_TEST_PEERS.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

extern char** environ;
#endif

class TestPeers {
 public:
  // args as test_peers.py takes them, e.g. {"--http", "127.0.0.1:0"}.
  explicit TestPeers(const std::vector<std::string>& args) {
#ifdef _WIN32
    const char* line = std::getenv("RESCUE_TEST_PEERS");
    if (!line) {
      problem_ = "RESCUE_TEST_PEERS is not set: run this test through test_peers.py";
      return;
    }
    parse(line, args);
#else
    start(args);
#endif
  }
  ~TestPeers() {
#ifndef _WIN32
    // The script ends when its standard input closes.
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0) {
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
#endif
  }
  TestPeers(const TestPeers&) = delete;
  TestPeers& operator=(const TestPeers&) = delete;

  // Empty when the servers run, else why they do not.
  const std::string& problem() const { return problem_; }
  // host:port of the i-th server, in the order of the options.
  const std::string& addr(size_t i) const { return addrs_.at(i); }

 private:
  void parse(const std::string& line, const std::vector<std::string>& args) {
    // The servers' options in order, without their addresses or any others.
    std::vector<std::string> kinds;
    for (size_t i = 0; i + 1 < args.size(); i += 2)
      if (args[i] == "--http" || args[i] == "--https" || args[i] == "--listen")
        kinds.push_back(args[i].substr(2));
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      if (addrs_.size() >= kinds.size() || word.substr(0, eq) != kinds[addrs_.size()]) break;
      addrs_.push_back(word.substr(eq + 1));
    }
    if (addrs_.size() != kinds.size() || words)
      problem_ = "the test servers are not the ones asked for: " + line;
  }

#ifndef _WIN32
  void start(const std::vector<std::string>& args) {
    // From the build, not __FILE__: a compiler cache makes that relative.
    const std::string script = TEST_PEERS_SCRIPT;
    std::vector<std::string> words = {"python3", script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      problem_ = std::string("pipe2: ") + std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int err = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (err != 0) {
      pid_ = 0;
      problem_ = std::string("posix_spawnp python3: ") + std::strerror(err);
      return;
    }
    const std::string line = readLine();
    if (!line.starts_with("ready ")) {
      problem_ = "test_peers.py did not start: " + line;
      return;
    }
    parse(line.substr(6), args);
  }

  std::string readLine() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t pid_ = 0;
  int stdin_ = -1, stdout_ = -1;
#endif
  std::string problem_;
  std::vector<std::string> addrs_;
};
