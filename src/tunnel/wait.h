#pragma once
// Waiting on a non-blocking libssh session, shared by the dial and the
// session loop.
#include <libssh/libssh.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/sockets.h"

class StopSignal;

// libssh's last error text, or "connection closed" when it has none.
std::string sshError(ssh_session s);

// Whether the connection is still open.
bool sshAlive(ssh_session s);

// The relay sent more than a channel's window: libssh drops the data and
// records the error, but keeps the session open.
bool sshWindowExceeded(ssh_session s);

// The poll events libssh waits for on its socket.
short sshPollEvents(ssh_session s);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits once until the session's socket is ready or the context ends. After
// the context has ended only the grace is left; when that is over the
// relay counts as having stopped answering. Past `deadline` the wait fails
// with errTimedOut.
Status waitRelay(ssh_session s, const StopSignal* stop, Deadline deadline = {});

extern const Error errTimedOut;

// Runs a non-blocking libssh call until it no longer asks to be called
// again (`again` is its "call me again" result), waiting between calls.
template <typename Call>
auto untilDone(ssh_session s, const StopSignal* stop, int again, Call call, Deadline deadline = {})
    -> Result<decltype(call())> {
  for (;;) {
    auto rc = call();
    if (rc != again) return rc;
    if (auto w = waitRelay(s, stop, deadline); !w) return fail(w.error());
  }
}
