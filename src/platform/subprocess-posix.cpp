#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/durations.h"
#include "platform/subprocess.h"

extern char** environ;

namespace {

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Error startError(const std::string& program, int err) {
  return Error("exec: \"" + program + "\": " + std::strerror(err));
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The child's standard streams: stdin from /dev/null, the collected streams
// into the pipe, the rest to /dev/null.
class Actions {
 public:
  Actions(int pipeWrite, Collect which) {
    posix_spawn_file_actions_init(&fa_);
    posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa_, pipeWrite, 1);
    if (which == Collect::Combined)
      posix_spawn_file_actions_adddup2(&fa_, pipeWrite, 2);
    else
      posix_spawn_file_actions_addopen(&fa_, 2, "/dev/null", O_WRONLY, 0);
  }
  ~Actions() { posix_spawn_file_actions_destroy(&fa_); }
  const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

// Children start as from a shell: no signal blocked (the signal watch blocks
// SIGINT, SIGTERM and SIGHUP in every thread of this process) and SIGPIPE not
// ignored, so a dnsmasq ends on SIGTERM.
class Attributes {
 public:
  Attributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Kills the child once `limit` has passed, unless it has ended by then.
// The child is only reaped after the watch has ended, so that its process
// ID cannot have gone to another process when the kill is sent.
class LimitWatch {
 public:
  LimitWatch(pid_t pid, std::chrono::milliseconds limit) {
    if (limit.count() == 0) return;
    thread_ = std::thread([this, pid, limit] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, limit, [this] { return ended_; })) return;
      kill(pid, SIGKILL);
      fired_ = true;
    });
  }
  // After the child has ended, before it is reaped: whether it was killed.
  bool end() {
    if (!thread_.joinable()) return false;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_one();
    thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false, fired_ = false;
  std::thread thread_;
};

}  // namespace

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv = argvOf(program, args);
  pid_t pid = 0;
  Attributes attr;
  int err = posix_spawnp(&pid, program.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (err != 0) return fail(startError(program, err));
  // Reap it whenever it ends, so it does not linger as a zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

std::string Finished::status() const {
  if (TimedOut.count() != 0) return "no answer within " + durationText(TimedOut) + ", ended";
  if (Signal != 0) return std::string("signal: ") + sigdescr_np(Signal);
  return "exit status " + std::to_string(ExitCode);
}

Result<Finished> runProcess(const std::string& program, const std::vector<std::string>& args,
                            Collect which, std::chrono::milliseconds limit) {
  int p[2];
  // Close-on-exec, so children started meanwhile by other threads do not
  // hold the write end open.
  if (pipe2(p, O_CLOEXEC) != 0) return fail(std::string("pipe2: ") + std::strerror(errno));
  Fd readEnd{p[0]}, writeEnd{p[1]};
  std::vector<char*> argv = argvOf(program, args);
  pid_t pid = 0;
  int err;
  {
    Actions actions(writeEnd.fd, which);
    Attributes attr;
    err = posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  }
  if (err != 0) return fail(startError(program, err));
  close(writeEnd.fd);
  writeEnd.fd = -1;
  Finished f;
  LimitWatch watch(pid, limit);
  f.Output = readAll(readEnd.fd);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  if (watch.end()) f.TimedOut = limit;
  const int status = waitFor(pid);
  if (WIFSIGNALED(status))
    f.Signal = WTERMSIG(status);
  else
    f.ExitCode = WEXITSTATUS(status);
  return f;
}
