#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "platform/sockets_impl.h"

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

namespace sockimpl {
int lastError() { return ::WSAGetLastError(); }

std::string errorText(int code) {
  char* text = nullptr;
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
    out.pop_back();
  return out;
}

bool wouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINTR; }
bool inProgress(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

void setNonBlocking(SocketFd fd) {
  u_long on = 1;
  ::ioctlsocket(fd, FIONBIO, &on);
}
}  // namespace sockimpl
