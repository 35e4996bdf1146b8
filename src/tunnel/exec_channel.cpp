#include "tunnel/exec_channel.h"

namespace {

// Runs nothing: the relay's forced command replaces it. Said for a relay
// that has none.
constexpr const char* kCommand = "exit";

// What the command prints is consumed as it arrives, so that it never holds
// the channel open in libssh's buffer.
int discard(ssh_session, ssh_channel, void*, uint32_t len, int, void*) {
  return static_cast<int>(len);
}

void onClose(ssh_session, ssh_channel, void* self) { *static_cast<bool*>(self) = true; }

}  // namespace

ExecChannel::ExecChannel(ssh_session s) : ch_(ssh_channel_new(s)) {
  if (!ch_) return;
  callbacks_.userdata = &closed_;
  callbacks_.channel_data_function = discard;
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
    if (ssh_channel_request_exec(ch_, kCommand) == SSH_ERROR) release();
  }
}

void ExecChannel::release() {
  if (ch_) ssh_channel_free(ch_);
  ch_ = nullptr;
}
