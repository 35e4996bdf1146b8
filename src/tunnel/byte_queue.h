#pragma once
// Bytes waiting to be sent: appended at the back, taken from the front.
// When the buffer is full and what was taken outweighs what is left, the
// taken bytes are dropped instead of the buffer growing, so a queue that
// never quite empties (a peer that only just keeps up) stays about the size
// of what it holds rather than of everything that passed through it, and
// each byte is moved at most once more. A queue that outgrows `bulk` / 4
// grows to `bulk` at once, not by doublings that copy its contents each time.
#include <cstddef>
#include <string>

class ByteQueue {
 public:
  explicit ByteQueue(size_t bulk) : bulk_(bulk) {}

  size_t size() const { return buf_.size() - off_; }
  const char* data() const { return buf_.data() + off_; }
  // Bytes held in memory, taken ones included.
  size_t footprint() const { return buf_.capacity(); }

  void append(const char* p, size_t n) {
    if (buf_.size() + n > buf_.capacity()) {
      if (off_ >= size()) dropTaken();
      size_t needed = buf_.size() + n;
      if (needed > bulk_ / 4 && needed <= bulk_) buf_.reserve(bulk_);
    }
    buf_.append(p, n);
  }
  // Drops `n` (at most size()) bytes from the front.
  void take(size_t n) {
    off_ += n;
    if (off_ == buf_.size()) dropTaken();
  }

 private:
  void dropTaken() {
    buf_.erase(0, off_);
    off_ = 0;
  }

  std::string buf_;
  size_t off_ = 0;
  size_t bulk_;
};
