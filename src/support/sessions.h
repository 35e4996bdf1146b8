#pragma once
// The laptops connected to the relay now, as the relay's session hook
// records them. sshd runs the hook (its ForceCommand) for the session
// channel every laptop opens beside its forwards; the hook writes a record
// named after the connection's sshd process, keeps it while the connection
// lasts and removes it at the end. Each start and end also goes to the
// audit log. A record whose process is gone (the hook was killed, the host
// rebooted) is dropped by whoever reads it.
#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

struct LiveSession {
  pid_t pid = 0;          // the connection's sshd process: it holds the forwards
  long long started = 0;  // that process's start time, so a reused pid is not taken for it
  int64_t machine = 0;    // of the code that logged in (0: a key not in the keys file)
  int64_t asked = 0;      // the machine the laptop named, when that differs (its ports: refused)
  std::string from;       // the laptop's address and port
  time_t since = 0;
  std::string key;  // fingerprint
  time_t expires = 0;
  std::string note;
};

// The records' folder: "sessions" beside the audit log.
std::string sessionsFolder(const std::string& auditFile);

// The records of connections still open, oldest first.
std::vector<LiveSession> liveSessions(const std::string& folder);

// What sshd tells the hook, from its environment.
struct HookInput {
  std::string authInfo;    // the text of the file $SSH_USER_AUTH names (ExposeAuthInfo)
  std::string connection;  // $SSH_CONNECTION: client address, port, server address, port
  std::string command;     // $SSH_ORIGINAL_COMMAND: the laptop's hello
};

// The hook: records the connection, says so on `reply` (its standard
// output), waits until `channel` (its standard input) ends, which it does
// when the connection closes, then records the end. Exit status 0, or 1
// when it could not record.
int runSessionHook(const HookInput& in, const std::string& keysFile, const std::string& auditFile,
                   int channel, int reply, std::ostream& err);

// Sends SIGTERM to a connection's sshd process, which ends the connection
// and its forwards. True once the process is gone, within `wait`.
bool endConnection(pid_t pid, std::chrono::milliseconds wait);
