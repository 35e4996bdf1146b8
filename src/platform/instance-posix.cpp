#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/instance.h"

// The claim is an abstract Unix socket: its name lives in the network
// namespace and goes with the process, however it ends, so there is no
// stale lock to clear. A later instance connects to it and reads the
// page address the first one answers with.
namespace {

constexpr char kName[] = "tolvaris-rescue-instance";

sockaddr_un claimAddress(socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, kName, sizeof kName - 1);  // sun_path[0] == 0: abstract
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
  return a;
}

}  // namespace

struct InstanceClaim::Impl {
  int listener = -1;
  std::mutex mu;
  std::string address;
  std::thread answering;

  // Each later instance gets the address (empty until published), then EOF.
  void answer() {
    for (;;) {
      int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down by the destructor
      }
      std::string text;
      {
        std::lock_guard lock(mu);
        text = address;
      }
      (void)send(c, text.data(), text.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
};

InstanceClaim::InstanceClaim() : impl_(std::make_unique<Impl>()) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;  // no claim possible: go on as the only one
  socklen_t len = 0;
  sockaddr_un a = claimAddress(len);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0) {
    first_ = errno != EADDRINUSE;
    close(fd);
    return;
  }
  impl_->listener = fd;
  // Signals stay with the threads that wait for them: the answering thread
  // starts with all of them blocked.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  impl_->answering = std::thread([impl = impl_.get()] { impl->answer(); });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

InstanceClaim::~InstanceClaim() {
  if (impl_->listener < 0) return;
  shutdown(impl_->listener, SHUT_RDWR);  // wakes accept
  impl_->answering.join();
  close(impl_->listener);
}

void InstanceClaim::publish(std::string_view address) {
  std::lock_guard lock(impl_->mu);
  impl_->address = address;
}

std::string InstanceClaim::publishedAddress() const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval limit{.tv_sec = 1, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socklen_t len = 0;
  sockaddr_un a = claimAddress(len);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
    char buf[512];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0 && out.size() < 4096;)
      out.append(buf, n);
  }
  close(fd);
  return out;
}
