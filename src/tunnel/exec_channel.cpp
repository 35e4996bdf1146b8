#include "tunnel/exec_channel.h"

#include <utility>

// What the command prints is consumed as it arrives, so that it never holds
// the channel open in libssh's buffer.
int ExecChannel::onData(ssh_session, ssh_channel, void*, uint32_t len, int isStderr, void* self) {
  // sshd itself may write to standard error before the command runs ("Could
  // not chdir to home directory").
  if (!isStderr) static_cast<ExecChannel*>(self)->printed_ = true;
  return static_cast<int>(len);
}

void ExecChannel::onClose(ssh_session, ssh_channel, void* self) {
  static_cast<ExecChannel*>(self)->closed_ = true;
}

ExecChannel::ExecChannel(ssh_session s, std::string command)
    : ch_(ssh_channel_new(s)), command_(std::move(command)) {
  if (!ch_) return;
  callbacks_.userdata = this;
  callbacks_.channel_data_function = onData;
  callbacks_.channel_close_function = onClose;
  ssh_callbacks_init(&callbacks_);
  ssh_set_channel_callbacks(ch_, &callbacks_);
  // Non-blocking: sends the request and returns SSH_AGAIN.
  if (ssh_channel_open_session(ch_) == SSH_ERROR) release();
}

ExecChannel::~ExecChannel() { release(); }

void ExecChannel::advance() {
  if (!ch_) return;
  if (closed_) {
    release();
  } else if (!execSent_ && ssh_channel_is_open(ch_)) {
    execSent_ = true;
    if (ssh_channel_request_exec(ch_, command_.c_str()) == SSH_ERROR) release();
  }
}

bool ExecChannel::heard() {
  if (!ch_ || printed_ || closed_) return true;
  // Called again while the channel opens or the command is pending, libssh
  // only looks for the answer; once the command runs, for its output.
  int rc = SSH_OK;
  if (!execSent_)
    rc = ssh_channel_open_session(ch_);
  else if (!execAnswered_)
    rc = ssh_channel_request_exec(ch_, command_.c_str());
  else
    rc = ssh_channel_poll(ch_, 0) == SSH_ERROR ? SSH_ERROR : SSH_OK;  // onData may run
  if (rc == SSH_ERROR) {
    release();
    return true;
  }
  if (rc == SSH_OK && !execSent_) advance();
  if (rc == SSH_OK && execSent_) execAnswered_ = true;
  return !ch_ || printed_ || closed_;
}

void ExecChannel::release() {
  if (ch_) ssh_channel_free(ch_);
  ch_ = nullptr;
}
