/*
 * Checks the queue against a plain string through random appends and takes, then checks that its
 * memory stays within `bulk` when it never empties.
 */
#include "tunnel/byte_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

constexpr size_t kBulk = 320 * 1024;

std::string bytes(size_t n, size_t from) {
  std::string s(n, '\0');
  // The pattern repeats every 251 bytes and `from` continues it across appends, so lost or swapped
  // bytes show up.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 131 % 251);
  return s;
}

TEST(ByteQueue, KeepsOrderThroughAnyMixOfAppendsAndTakes) {
  ByteQueue q(kBulk);
  std::string model;
  size_t written = 0;
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    if (random() % 2) {
      std::string more = bytes(random() % 70000, written);
      written += more.size();
      q.append(more.data(), more.size());
      model += more;
    } else {
      // The + 1 lets a take empty the queue, which resets its offset.
      size_t n = model.empty() ? 0 : random() % (model.size() + 1);
      q.take(n);
      model.erase(0, n);
    }
    ASSERT_EQ(q.size(), model.size()) << "step " << i;
    ASSERT_EQ(std::string(q.data(), q.size()), model) << "step " << i;
  }
}

TEST(ByteQueue, HoldsWhatItHoldsNotWhatPassedThrough) {
  const std::string packet = bytes(32 * 1024, 0);
  // A target that takes all but the last byte each time: the queue never
  // empties while 64 MB go through it.
  ByteQueue trickle(kBulk);
  // 2048 packets of 32 KB make the 64 MB.
  for (int i = 0; i < 2048; ++i) {
    trickle.append(packet.data(), packet.size());
    trickle.take(trickle.size() - 1);
  }
  EXPECT_EQ(trickle.size(), 1u);
  EXPECT_LE(trickle.footprint(), kBulk);
}

}  // namespace
