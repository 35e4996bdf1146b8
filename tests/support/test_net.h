#pragma once
// Loopback TCP peers for the tunnel tests: a server that runs a handler per
// connection, and a client exchange that writes and reads at once.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace testnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs `handler` for each accepted connection on a thread of its own.
class Server {
 public:
  using Handler = std::function<void(tcp::socket&)>;
  explicit Server(Handler handler)
      : handler_(std::move(handler)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { acceptLoop(); });
  }
  // The accept thread is woken and joined before the acceptor is closed, and
  // open connections are only shut down (their handlers still use them), so
  // no socket object is changed under another thread.
  ~Server() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    try {
      tcp::socket poke(ioc_);
      poke.connect(acceptor_endpoint_);
    } catch (...) {
    }
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    {
      std::lock_guard lock(mu_);
      for (auto& s : sockets_) s.shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& t : handlers_) t.join();
  }
  int port() const { return acceptor_endpoint_.port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  void acceptLoop() {
    for (;;) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      std::lock_guard lock(mu_);
      if (stopped_) return;
      if (ec) continue;
      sockets_.push_back(std::move(s));
      tcp::socket& mine = sockets_.back();
      handlers_.emplace_back([this, &mine] {
        try {
          handler_(mine);
        } catch (...) {
        }
        std::lock_guard done(mu_);
        boost::system::error_code ignored;
        mine.close(ignored);
      });
    }
  }

  Handler handler_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  tcp::endpoint acceptor_endpoint_ = acceptor_.local_endpoint();
  std::mutex mu_;
  bool stopped_ = false;
  std::list<tcp::socket> sockets_;
  std::list<std::thread> handlers_;
  std::thread thread_;
};

// Echoes until the peer's end, then ends its own sending side.
inline void echo(tcp::socket& s) {
  char buf[65536];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    asio::write(s, asio::buffer(buf, n), ec);
    if (ec) return;
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
}

// Bytes that tell where they sit in a stream.
inline std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// Connects to port on 127.0.0.1, sends `data` while reading, ends the
// sending side, and returns everything read until the peer's end.
inline std::string exchange(int port, const std::string& data) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data), ec);
    s.shutdown(tcp::socket::shutdown_send, ec);
  });
  std::string got;
  char buf[65536];
  boost::system::error_code ec;
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  writer.join();
  return got;
}

}  // namespace testnet
