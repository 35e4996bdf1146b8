#pragma once
// Non-blocking TCP sockets for poll loops, the same on both platforms:
// BSD sockets and poll on POSIX, Winsock and WSAPoll on Windows.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

#ifdef _WIN32
#include <winsock2.h>
using SocketFd = SOCKET;
inline constexpr SocketFd kNoSocket = INVALID_SOCKET;
#else
#include <poll.h>
using SocketFd = int;
inline constexpr SocketFd kNoSocket = -1;
#endif

using PollFd = pollfd;

// Makes sure the socket layer is ready (Winsock started); any number of calls.
void socketsInit();

// Closes fd when it is a socket; kNoSocket is ignored.
void closeSocket(SocketFd fd);

// An owned socket, closed when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketFd fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket() { closeSocket(fd_); }
  SocketFd get() const { return fd_; }
  SocketFd release();
  explicit operator bool() const { return fd_ != kNoSocket; }

 private:
  SocketFd fd_ = kNoSocket;
};

// poll()/WSAPoll(); timeoutMs -1 waits without limit. Returns the number of
// ready entries, or an error naming the call.
Result<int> pollSockets(std::vector<PollFd>& fds, int timeoutMs);

// The resolved TCP addresses of "host:port", numeric hosts without a lookup.
struct SockAddr {
  std::vector<unsigned char> bytes;  // a sockaddr_in or sockaddr_in6
};
Result<std::vector<SockAddr>> resolveTcp(const std::string& hostport);

// Starts a non-blocking connect; the socket is writable once it is done,
// and connectResult tells how it went. TCP_NODELAY is set.
Result<Socket> startConnect(const SockAddr& addr);
Status connectResult(SocketFd fd);

// Connects to the first address of hostport that answers within `timeout`,
// giving up at once when `abortFd` becomes readable (kNoSocket: never).
// The socket stays non-blocking.
Result<Socket> connectTcp(const std::string& hostport, std::chrono::milliseconds timeout,
                          SocketFd abortFd = kNoSocket);

// Sends and receives on `fd` return at once from here on, with what fit.
void setNonBlocking(SocketFd fd);

// send/recv without blocking: bytes moved, 0 when the call would block (or,
// for recvSome, 0 also at the peer's end: see `eof`), or an error.
Result<size_t> sendSome(SocketFd fd, const char* data, size_t len);
Result<size_t> recvSome(SocketFd fd, char* data, size_t len, bool& eof);

// Ends the sending direction (a FIN to the peer); errors are ignored.
void shutdownWrite(SocketFd fd);

// Acknowledges what a connected socket has received at once, where TCP would
// wait for more (40 ms on Linux, up to 200 ms on Windows): a peer without
// TCP_NODELAY (sshd on a session with no terminal, many embedded web servers)
// holds each small write until its last one is acknowledged. Called after
// reads: Linux's TCP_QUICKACK sends what is due and may delay later
// acknowledgements again; Windows's acknowledgement frequency of 1 lasts.
// Errors are ignored: without it, replies only wait longer.
void acknowledgeNow(SocketFd fd);

// Keeps the bytes written but not yet sent below `bytes` (Linux's
// TCP_NOTSENT_LOWAT): a write beyond it would block, so a bulk transfer
// waits in the program instead of in the socket, where a small message
// written later would queue behind all of it. No-op on Windows, which has
// no such option (docs/windows-checklist.md).
void limitUnsent(SocketFd fd, int bytes);

// Caps the wait between retransmissions at `ms` (Linux 6.15's
// TCP_RTO_MAX_MS): after a cut of the link, the next try comes at most
// that long after the link is back, not after a backoff of half a minute.
// Errors are ignored: older kernels keep their two-minute cap. Linux gives
// a connection up after tcp_retries2 retransmissions, a time it models
// from the cap (27 s at 2 s instead of 15 minutes), so where the cap takes
// the connection is given up after `giveUpMs` of silence instead
// (TCP_USER_TIMEOUT). No-op on Windows, whose TCP_MAXRT only bounds the
// time before it gives up (docs/windows-checklist.md).
void capRetransmitWait(SocketFd fd, int ms, int giveUpMs);

// What TCP reports of a connected socket's path: the bytes the peer has
// acknowledged since the connection began, the bytes sent and not yet
// acknowledged, the bytes written and not yet sent (Linux only; 0 on
// Windows, which does not tell), the shortest round trip seen, the bytes
// received in order, and the bytes sent again. Nothing where the system
// does not tell (Linux before 4.19, Windows before 10 1703, Wine).
struct TcpPath {
  uint64_t delivered = 0;
  uint32_t inFlight = 0;
  uint32_t unsent = 0;
  std::chrono::microseconds minRtt{0};
  uint64_t received = 0;
  uint64_t retransmitted = 0;
};
std::optional<TcpPath> tcpPath(SocketFd fd);

// Offers the peer at most `bytes` of receive window from now on (what the
// receive buffer has room for may be less). Linux raises the bound itself
// each time it grows the buffer, so this is a call to repeat after reads
// (TCP_WINDOW_CLAMP; one system call when there is nothing to change). On
// Windows the receive buffer (SO_RCVBUF) is the window, and setting it
// ends the system's tuning for the socket.
void limitReceiveWindow(SocketFd fd, size_t bytes);

// The text of the last socket error, after "call: ".
Error socketError(const char* call);
Error socketError(const char* call, int code);

// A socket that becomes readable when wake() is called from any thread and
// stays so: a UDP socket on loopback that sends to itself.
class Waker {
 public:
  static Result<Waker> open();
  SocketFd fd() const { return sock_.get(); }
  void wake();

 private:
  explicit Waker(Socket sock) : sock_(std::move(sock)) {}
  Socket sock_;
};
