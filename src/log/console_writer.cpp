#include "log/console_writer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

ConsoleWriter::ConsoleWriter(Sink sink) : sink_(std::move(sink)) {
  thread_ = std::thread([this] { run(); });
}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void ConsoleWriter::post(std::string_view text) {
  if (text.empty()) return;
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(text);
  }
  changed_.notify_all();
}

bool ConsoleWriter::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
}

void ConsoleWriter::run() {
#ifndef _WIN32
  // Signals are for the signal watch, which may be set up after this thread
  // exists: never take one here.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
#endif
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (queue_.empty()) return;
    // Everything queued goes out in one write: fewer calls into a slow console.
    std::string text;
    for (auto& t : queue_) text += t;
    queue_.clear();
    writing_ = true;
    lock.unlock();
    sink_(text);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

namespace {
#ifdef _WIN32
void writeHandle(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD wrote = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) || wrote == 0)
      return;
    text.remove_prefix(wrote);
  }
}
#else
void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}
#endif
}  // namespace

#ifdef _WIN32
void writeStdout(std::string_view text) { writeHandle(STD_OUTPUT_HANDLE, text); }
void writeStderr(std::string_view text) { writeHandle(STD_ERROR_HANDLE, text); }
#else
void writeStdout(std::string_view text) { writeFd(1, text); }
void writeStderr(std::string_view text) { writeFd(2, text); }
#endif
