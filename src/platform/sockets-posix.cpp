#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#ifdef __linux__
#include <linux/tcp.h>  // glibc's tcp_info lacks the fields after 2.6
#else
#include <netinet/tcp.h>
#endif
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>

#include "platform/sockets_impl.h"

// Linux 6.15's per-socket cap on the retransmission timeout; older headers
// lack it, and older kernels refuse it.
#if defined(__linux__) && !defined(TCP_RTO_MAX_MS)
#define TCP_RTO_MAX_MS 44
#endif

void socketsInit() {}

void closeSocket(SocketFd fd) {
  if (fd != kNoSocket) ::close(fd);
}

Result<int> pollSockets(std::vector<PollFd>& fds, int timeoutMs) {
  for (;;) {
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n >= 0) return n;
    if (errno != EINTR) return fail(socketError("poll"));
  }
}

void shutdownWrite(SocketFd fd) { ::shutdown(fd, SHUT_WR); }

void acknowledgeNow(SocketFd fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void limitUnsent(SocketFd fd, int bytes) {
#ifdef TCP_NOTSENT_LOWAT
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
#else
  (void)fd;
  (void)bytes;
#endif
}

void capRetransmitWait(SocketFd fd, int ms, int giveUpMs) {
#ifdef TCP_RTO_MAX_MS
  if (::setsockopt(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, &ms, sizeof ms) == 0)
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &giveUpMs, sizeof giveUpMs);
#else
  (void)fd;
  (void)ms;
  (void)giveUpMs;
#endif
}

std::optional<TcpPath> tcpPath(SocketFd fd) {
#ifdef __linux__
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans)
    return std::nullopt;  // before Linux 4.19
  // Sent counts retransmissions too.
  const uint64_t sent = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
  return TcpPath{
      .delivered = info.tcpi_bytes_acked,
      .inFlight = static_cast<uint32_t>(sent - std::min<uint64_t>(sent, info.tcpi_bytes_acked)),
      .unsent = info.tcpi_notsent_bytes,
      .minRtt = std::chrono::microseconds(info.tcpi_min_rtt),
      .received = info.tcpi_bytes_received,
      .retransmitted = info.tcpi_bytes_retrans};
#else
  (void)fd;
  return std::nullopt;
#endif
}

void limitReceiveWindow(SocketFd fd, size_t bytes) {
#ifdef __linux__
  int clamp = 0;
  socklen_t len = sizeof clamp;
  const int want = static_cast<int>(std::min<size_t>(bytes, INT_MAX));
  if (::getsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, &len) == 0 && clamp != want)
    ::setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &want, sizeof want);
#else
  (void)fd;
  (void)bytes;
#endif
}

namespace sockimpl {
int lastError() { return errno; }
std::string errorText(int code) { return ::strerror(code); }
bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }
bool inProgress(int code) { return code == EINPROGRESS || code == EINTR; }
}  // namespace sockimpl

void setNonBlocking(SocketFd fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
