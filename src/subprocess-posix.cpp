#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "subprocess.h"

extern char** environ;

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) return fail("exec: \"" + program + "\": " + std::strerror(err));
  // Reap it whenever it ends, so it does not linger as a zombie.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}
