#pragma once
// The session channel the laptop opens beside its forwards, with "exec" of
// its hello (base/relay_hello.h). Two reasons: OpenSSH's sshd turns
// TCP_NODELAY on for a connection only when a session starts (with remote
// forwards alone it never does, and each small packet it sends waits until
// its previous one is acknowledged: up to a round trip more); and the
// relay's ForceCommand, its session hook, runs in place of the command,
// records the connection, says so in one line and stays until the
// connection ends. Whatever the relay runs, the channel stays until the
// relay closes it; a relay that refuses the channel or the command costs
// nothing but the few bytes.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <string>

class ExecChannel {
 public:
  // Asks for the channel without waiting for the answer; `command` is sent
  // once it is open.
  ExecChannel(ssh_session s, std::string command);
  ExecChannel(const ExecChannel&) = delete;
  ExecChannel& operator=(const ExecChannel&) = delete;
  ~ExecChannel();

  // Sends the command once the channel is open, and frees the channel once
  // the relay has closed it. Reads nothing and never waits: call it on
  // every turn.
  void advance();
  // Whether the relay has dealt with the hello: its command printed a line
  // on standard output or ended, or the relay refused the channel or the
  // command.
  // Reads what has arrived: call it only to wait.
  bool heard();

 private:
  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* self);
  static void onClose(ssh_session, ssh_channel, void* self);
  void release();

  ssh_channel ch_;
  std::string command_;
  ssh_channel_callbacks_struct callbacks_{};
  bool execSent_ = false;
  bool execAnswered_ = false;
  bool printed_ = false;
  bool closed_ = false;
};
