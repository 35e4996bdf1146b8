#pragma once
// A relay far away, on loopback: a TCP proxy that holds every byte for a
// fixed time in each direction (this machine's kernel has no netem).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_net.h"

namespace delayproxy {

using Clock = std::chrono::steady_clock;
using testnet::asio::ip::tcp;
namespace asio = testnet::asio;

// Copies `from` to `to`, each chunk written `delay` after it was read, and
// ends `to`'s sending side once `from` has ended and all was written.
inline void delayedCopy(tcp::socket& from, tcp::socket& to, Clock::duration delay) {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  bool ended = false;
  std::thread writer([&] {
    boost::system::error_code ec;
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ended || !queue.empty(); });
      if (queue.empty()) break;
      Chunk c = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(c.due);
      if (!ec) asio::write(to, asio::buffer(c.bytes), ec);
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::vector<char> buf(1 << 16);
  boost::system::error_code ec;
  for (;;) {
    size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec) break;
    std::lock_guard lock(mu);
    queue.push_back({Clock::now() + delay, std::string(buf.data(), n)});
    cv.notify_one();
  }
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_one();
  writer.join();
}

// Listens on a port of its own and passes each connection on to `target`.
class DelayProxy {
 public:
  DelayProxy(int target, Clock::duration oneWay)
      : server_([target, oneWay](tcp::socket& client) {
          asio::io_context ioc;
          tcp::socket relay(ioc);
          relay.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(target)});
          relay.set_option(tcp::no_delay(true));
          client.set_option(tcp::no_delay(true));
          std::thread back([&] { delayedCopy(relay, client, oneWay); });
          delayedCopy(client, relay, oneWay);
          back.join();
        }) {}
  int port() const { return server_.port(); }

 private:
  testnet::Server server_;
};

}  // namespace delayproxy
