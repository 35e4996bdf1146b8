#include <stdlib.h>
#include <unistd.h>

#include "platform/subprocess.h"
#include "test_sshd.h"

Result<std::string> runLinuxScript(const std::string& script,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> all{script, "-"};
  all.insert(all.end(), args.begin(), args.end());
  auto done = runProcess("/bin/sh", all, Collect::Stdout);
  if (!done) return fail(done.error());
  if (!done->ok()) return fail(done->status() + ": " + done->Output);
  return done->Output;
}

std::string linuxTempDir() {
  char path[] = "/tmp/rescue-sshd-XXXXXX";
  return ::mkdtemp(path) ? path : "";
}

bool linuxRoot() { return ::geteuid() == 0; }
