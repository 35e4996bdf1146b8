#pragma once
// OpenSSH's sshd turns TCP_NODELAY on for a connection only when a session
// starts; with remote forwards alone it never does, and each small packet
// it sends (a forward's answer, a few typed bytes) waits until its previous
// one is acknowledged: up to a round trip more. A session channel with
// "exec" starts one. The relay's ForceCommand (/usr/sbin/nologin, see the
// relay kit) runs in place of the command, prints its line and exits; the
// channel is then closed and forgotten. A relay that refuses the channel or
// the command costs nothing but the few bytes.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

class ExecChannel {
 public:
  // Asks for the channel without waiting for the answer.
  explicit ExecChannel(ssh_session s);
  ExecChannel(const ExecChannel&) = delete;
  ExecChannel& operator=(const ExecChannel&) = delete;
  ~ExecChannel();

  // Sends the command once the channel is open, and frees the channel once
  // the relay has closed it. Reads nothing and never waits: call it on
  // every turn.
  void advance();

 private:
  void release();

  ssh_channel ch_;
  ssh_channel_callbacks_struct callbacks_{};
  bool execSent_ = false;
  bool closed_ = false;
};
