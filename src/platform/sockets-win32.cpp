// SIO_TCP_INFO is declared from Windows 10 1703 on; older systems refuse
// the call, and tcpPath says nothing there.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003  // NTDDI_WIN10_RS2
#endif
#include <winsock2.h>
// winsock2.h first
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/sockets_impl.h"
#include "platform/utf16.h"

void socketsInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

void closeSocket(SocketFd fd) {
  if (fd != kNoSocket) ::closesocket(fd);
}

Result<int> pollSockets(std::vector<PollFd>& fds, int timeoutMs) {
  int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  if (n == SOCKET_ERROR) return fail(socketError("WSAPoll"));
  return n;
}

void shutdownWrite(SocketFd fd) { ::shutdown(fd, SD_SEND); }

void acknowledgeNow(SocketFd fd) {
  TCP_ACK_FREQUENCY_PARAMETERS every{1};
  DWORD unused = 0;
  ::WSAIoctl(fd, SIO_TCP_SET_ACK_FREQUENCY, &every, sizeof every, nullptr, 0, &unused, nullptr,
             nullptr);
}

void limitUnsent(SocketFd, int) {}

// Windows has no per-socket cap on the retransmission timeout: TCP_MAXRT
// and TCP_MAXRTMS bound the time before the connection is given up.
void capRetransmitWait(SocketFd, int, int) {}

std::optional<TcpPath> tcpPath(SocketFd fd) {
  DWORD version = 0, got = 0;
  TCP_INFO_v0 info{};
  if (::WSAIoctl(fd, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
                 nullptr) != 0 ||
      got < sizeof info)
    return std::nullopt;
  // BytesOut counts retransmissions too.
  const uint64_t sent = info.BytesOut - std::min<uint64_t>(info.BytesOut, info.BytesRetrans);
  return TcpPath{.delivered = sent - std::min<uint64_t>(sent, info.BytesInFlight),
                 .inFlight = info.BytesInFlight,
                 .minRtt = std::chrono::microseconds(info.MinRttUs),
                 .received = info.BytesIn,
                 .retransmitted = info.BytesRetrans};
}

void limitReceiveWindow(SocketFd fd, size_t bytes) {
  int now = 0, len = sizeof now;
  const int want = static_cast<int>(std::min<size_t>(bytes, INT_MAX));
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&now), &len) == 0 &&
      now != want)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&want), sizeof want);
}

namespace sockimpl {
int lastError() { return ::WSAGetLastError(); }

std::string errorText(int code) {
  std::string out = systemMessage(static_cast<DWORD>(code));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

bool wouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }
bool inProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }
}  // namespace sockimpl

void setNonBlocking(SocketFd fd) {
  u_long on = 1;
  ::ioctlsocket(fd, FIONBIO, &on);
}
