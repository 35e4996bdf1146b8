#include "tunnel/wait.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "tunnel/stop.h"

std::string sshError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? e : "connection closed";
}

bool sshAlive(ssh_session s) {
  return ssh_is_connected(s) && !(ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR));
}

bool sshWindowExceeded(ssh_session s) {
  return ssh_get_error_code(s) == SSH_FATAL &&
         std::string_view(ssh_get_error(s)) == "Window exceeded";
}

short sshPollEvents(ssh_session s) {
  return POLLIN | ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ? POLLOUT : 0);
}

const Error errTimedOut("timed out");

Status waitRelay(ssh_session s, const StopSignal* stop, Deadline deadline) {
  std::vector<PollFd> fds{{ssh_get_fd(s), sshPollEvents(s), 0}};
  int timeout = -1;
  if (deadline) {
    // Rounding up keeps a remainder of 0.4 ms from turning into a zero timeout, which would make
    // the caller's loop spin.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(errTimedOut);
    // The cap of 86400000 ms keeps a far deadline within int.
    timeout = static_cast<int>(std::min<int64_t>(left.count(), 24 * 3600 * 1000));
  }
  if (stop) {
    if (SocketFd fd = stop->pollFd(); fd != kNoSocket) fds.push_back({fd, POLLIN, 0});
    timeout = stop->clamp(timeout);
  }
  auto n = pollSockets(fds, timeout);
  if (!n) return fail(n.error());
  if (stop && stop->graceOver()) return fail("the relay stopped answering");
  return {};
}
