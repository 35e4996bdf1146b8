#pragma once
// A real OpenSSH sshd on a free loopback port, with its own config, host
// key and authorized_keys in a folder of its own, driven by test_sshd.sh.
// It needs root (for the relay user "rescue"); Windows tests under Wine
// start the same Linux sshd.
#include <string>
#include <vector>

#include "base/error.h"

class TestSshd {
 public:
  // Whether this process can start one: root, and (under Wine) Linux
  // programs can be started.
  static bool available();

  // `permitListen` is sshd's PermitListen; `ciphers` its Ciphers, or all;
  // `extraConfig` is appended to its sshd_config (a Match block, say).
  explicit TestSshd(const std::string& permitListen = "127.0.0.1:*",
                    const std::string& ciphers = "", const std::string& extraConfig = "");
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  std::string addr() const;
  int port() const { return port_; }
  const std::string& hostKeyLine() const { return hostKey_; }
  void authorize(const std::string& keyLine);
  // The authorized_keys file sshd reads (as the Linux side names it).
  std::string keysFile() const { return dir_ + "/authorized_keys"; }
  // The per-connection processes of sshd.
  std::vector<int> sessions();
  void killSessions();
  void freeze();
  void thaw();
  // What sshd has logged so far (LogLevel DEBUG1).
  std::string log() { return run("log"); }

 private:
  std::string run(const std::string& command, const std::vector<std::string>& args = {});

  std::string dir_;
  int port_ = 0;
  std::string hostKey_;
};

// A free TCP port on 127.0.0.1 (closed again, so it is free for a moment).
int freeLoopbackPort();

// Runs `script` with `args` through /bin/sh and returns its output; on
// Windows the Linux shell is started through Wine. One file per platform.
Result<std::string> runLinuxScript(const std::string& script, const std::vector<std::string>& args);
// A fresh empty folder for the script, as the Linux side names it.
std::string linuxTempDir();
bool linuxRoot();
