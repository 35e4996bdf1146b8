#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace sockimpl {
int lastError() { return errno; }
std::string errorText(int code) { return ::strerror(code); }
bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }
bool inProgress(int code) { return code == EINPROGRESS || code == EINTR; }
}  // namespace sockimpl

void setNonBlocking(SocketFd fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
