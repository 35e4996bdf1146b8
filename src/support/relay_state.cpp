#include "support/relay_state.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/durations.h"
#include "platform/sockets.h"

namespace {

// The socket inodes listening on `port` in a /proc/net/tcp{,6} table:
// "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout
// inode", the local address as HEXADDR:HEXPORT and st 0A for LISTEN.
void listenersIn(const char* table, int64_t port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  const std::string want = fmt::format(":{:04X}", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && local.ends_with(want)) inodes.insert(inode);
  }
}

std::set<std::string> listeners(int64_t port) {
  std::set<std::string> inodes;
  listenersIn("/proc/net/tcp", port, inodes);
  listenersIn("/proc/net/tcp6", port, inodes);
  return inodes;
}

}  // namespace

bool portListening(int64_t port) { return !listeners(port).empty(); }

std::set<pid_t> listeningProcesses(const std::vector<int64_t>& ports) {
  std::set<std::string> wanted;
  for (int64_t port : ports)
    for (const std::string& inode : listeners(port)) wanted.insert("socket:[" + inode + "]");
  std::set<pid_t> pids;
  if (wanted.empty()) return pids;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;  // processes come and go while we look
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", gone)) {
      std::error_code unreadable;
      if (wanted.contains(std::filesystem::read_symlink(fd.path(), unreadable).string())) {
        pids.insert(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return pids;
}

Result<std::string> httpGet(const std::string& hostport, std::chrono::milliseconds timeout) {
  socketsInit();
  auto sock = connectTcp(hostport, timeout);
  if (!sock) return fail(sock.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto waitFor = [&](short events) -> Status {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::vector<PollFd> fds{{sock->get(), events, 0}};
    auto ready = pollSockets(fds, int(std::max<int64_t>(left.count(), 0)));
    if (!ready) return fail(ready.error());
    if (*ready == 0) return fail("no answer within " + durationText(timeout));
    return {};
  };
  std::string request = fmt::format("GET / HTTP/1.0\r\nHost: {}\r\n\r\n", hostport);
  for (size_t sent = 0; sent < request.size();) {
    if (auto ok = waitFor(POLLOUT); !ok) return fail(ok.error());
    auto n = sendSome(sock->get(), request.data() + sent, request.size() - sent);
    if (!n) return fail(n.error());
    sent += *n;
  }
  std::string reply;
  char buf[65536];
  for (bool eof = false; !eof;) {
    if (auto ok = waitFor(POLLIN); !ok) return fail(ok.error());
    auto n = recvSome(sock->get(), buf, sizeof buf, eof);
    if (!n) return fail(n.error());
    reply.append(buf, *n);
  }
  const size_t head = reply.find("\r\n\r\n");
  if (head == std::string::npos || !reply.starts_with("HTTP/1.") ||
      reply.compare(reply.find(' ') + 1, 3, "200") != 0)
    return fail("unexpected answer: " + reply.substr(0, reply.find('\r')));
  return reply.substr(head + 4);
}
