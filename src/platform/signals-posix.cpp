#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/signals.h"

struct SignalWatch::Impl {
  sigset_t set;
  std::atomic<bool> ending{false};
  std::thread thread;
};

SignalWatch::SignalWatch(std::function<void()> onFirstSignal)
    : ctx_(Context::background().withCancel()),
      onFirstSignal_(std::move(onFirstSignal)),
      impl_(new Impl) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  // SIGHUP: the terminal was closed, which must not end the program with
  // the network changed any more than Ctrl+C. Unless it was started to
  // outlive its terminal (nohup): a blocked signal reaches sigwait even
  // when it is ignored.
  struct sigaction hangup {};
  if (sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
    sigaddset(&impl_->set, SIGHUP);
  // Blocked here, in the only thread, and so in every thread made later:
  // the signals arrive at sigwait below and nowhere else.
  pthread_sigmask(SIG_BLOCK, &impl_->set, nullptr);
  impl_->thread = std::thread([this, impl = impl_.get(), ctx = ctx_] {
    int sig = 0;
    bool first = true;
    while (sigwait(&impl->set, &sig) == 0 && !impl->ending) {
      if (first && onFirstSignal_) onFirstSignal_();
      first = false;
      ctx.cancel();
    }
  });
}

SignalWatch::~SignalWatch() {
  impl_->ending = true;
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
  impl_->thread.join();
  ctx_.cancel();
}

void holdSessionEnd(bool) {}

UndoUnderWay::UndoUnderWay() = default;
UndoUnderWay::~UndoUnderWay() = default;

void hardenProcess() {
  signal(SIGPIPE, SIG_IGN);
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Forwarded connections, the page and the report server each have a cap;
  // the soft limit of 1024 leaves too little room under all three.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &files);
  }
}
