#include "platform/sockets.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <fmt/format.h>

#include <cstring>

#include "base/durations.h"
#include "base/hostport.h"
#include "platform/sockets_impl.h"

using namespace sockimpl;
using Clock = std::chrono::steady_clock;

namespace {

bool isPortNumber(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    closeSocket(fd_);
    fd_ = o.release();
  }
  return *this;
}

SocketFd Socket::release() {
  SocketFd fd = fd_;
  fd_ = kNoSocket;
  return fd;
}

Error socketError(const char* call, int code) {
  return Error(std::string(call) + ": " + errorText(code));
}

Error socketError(const char* call) { return socketError(call, lastError()); }

Result<std::vector<SockAddr>> resolveTcp(const std::string& hostport) {
  socketsInit();
  auto hp = splitHostPort(hostport);
  if (!hp) return fail("address " + hostport + ": missing port in address");
  // getaddrinfo takes service names and wraps numbers above 65535.
  if (!isPortNumber(hp->port)) return fail("address " + hostport + ": invalid port");
  std::string host(hp->host), port(hp->port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    hints.ai_flags = 0;
    rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  }
  if (rc != 0) return fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  std::vector<SockAddr> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    auto* p = reinterpret_cast<const unsigned char*>(a->ai_addr);
    out.push_back({std::vector<unsigned char>(p, p + a->ai_addrlen)});
  }
  ::freeaddrinfo(list);
  if (out.empty()) return fail("lookup " + host + ": no addresses");
  return out;
}

Result<Socket> startConnect(const SockAddr& addr) {
  socketsInit();
  auto* sa = reinterpret_cast<const sockaddr*>(addr.bytes.data());
  Socket s(::socket(sa->sa_family, SOCK_STREAM, IPPROTO_TCP));
  if (!s) return fail(socketError("socket"));
  setNonBlocking(s.get());
  int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (::connect(s.get(), sa, static_cast<socklen_t>(addr.bytes.size())) != 0) {
    int code = lastError();
    if (!inProgress(code)) return fail(socketError("connect", code));
  }
  return s;
}

Status connectResult(SocketFd fd) {
  int code = 0;
  socklen_t len = sizeof code;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&code), &len) != 0)
    return fail(socketError("getsockopt"));
  if (code != 0) return fail(socketError("connect", code));
  return {};
}

namespace {

// Waits for one connect attempt; kNoSocket abortFd is left out of the poll.
Status awaitConnect(SocketFd fd, Clock::time_point deadline, std::chrono::milliseconds timeout,
                    SocketFd abortFd) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail("connect: timed out after " + durationText(timeout));
    std::vector<PollFd> fds{{fd, POLLOUT, 0}};
    if (abortFd != kNoSocket) fds.push_back({abortFd, POLLIN, 0});
    auto n = pollSockets(fds, static_cast<int>(left.count()));
    if (!n) return fail(n.error());
    if (fds.size() > 1 && fds[1].revents) return fail("connect: cancelled");
    if (fds[0].revents) return connectResult(fd);
  }
}

}  // namespace

Result<Socket> connectTcp(const std::string& hostport, std::chrono::milliseconds timeout,
                          SocketFd abortFd) {
  auto addrs = resolveTcp(hostport);
  if (!addrs) return fail(addrs.error());
  auto deadline = Clock::now() + timeout;
  std::optional<Error> last;
  for (const auto& addr : *addrs) {
    auto s = startConnect(addr);
    if (s) {
      auto done = awaitConnect(s->get(), deadline, timeout, abortFd);
      if (done) return std::move(*s);
      s = fail(done.error());
    }
    last = s.error();
    if (Clock::now() >= deadline) break;
  }
  return fail(*last);
}

Result<size_t> sendSome(SocketFd fd, const char* data, size_t len) {
  auto n = ::send(fd, data, static_cast<int>(len), kSendFlags);
  if (n >= 0) return static_cast<size_t>(n);
  int code = lastError();
  if (wouldBlock(code)) return size_t{0};
  return fail(socketError("send", code));
}

Result<size_t> recvSome(SocketFd fd, char* data, size_t len, bool& eof) {
  eof = false;
  auto n = ::recv(fd, data, static_cast<int>(len), 0);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) {
    eof = true;
    return size_t{0};
  }
  int code = lastError();
  if (wouldBlock(code)) return size_t{0};
  return fail(socketError("recv", code));
}

Result<Waker> Waker::open() {
  socketsInit();
  Socket sock(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!sock) return fail(socketError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  if (::bind(sock.get(), sa, len) != 0) return fail(socketError("bind"));
  if (::getsockname(sock.get(), sa, &len) != 0) return fail(socketError("getsockname"));
  if (::connect(sock.get(), sa, len) != 0) return fail(socketError("connect"));
  setNonBlocking(sock.get());
  return Waker(std::move(sock));
}

void Waker::wake() {
  char byte = 1;
  ::send(sock_.get(), &byte, 1, kSendFlags);
}
