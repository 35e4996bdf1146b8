#pragma once
// Malformed and oversized requests for the HTTP servers: each case is sent
// on a connection of its own and the reply's status is read (0 when the
// server closes without a reply). The caller checks after each case that
// the server still answers.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace abuse {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Case {
  std::string name;
  std::string bytes;  // sent as fast as the server takes them, then nothing
  int status;         // expected reply status; 0: closed without a reply
};

inline std::string header(const std::string& name, size_t valueSize) {
  return name + ": " + std::string(valueSize, 'v') + "\r\n";
}

inline std::vector<Case> cases() {
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::string manyHeaders = get;
  for (int i = 0; i < 100000; ++i) manyHeaders += "X-" + std::to_string(i) + ": a\r\n";
  std::mt19937 random(15);
  std::string garbage;
  for (int i = 0; i < 70000; ++i) garbage += static_cast<char>(random());
  std::string endlessChunks = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 64; ++i) endlessChunks += "1000\r\n" + std::string(4096, 'b') + "\r\n";
  return {
      {"value just under 64 KiB", get + header("X-Big", 65000) + "\r\n", 431},
      {"value just over 64 KiB", get + header("X-Big", 65540) + "\r\n", 431},
      {"value of 1 MiB", get + header("Cookie", 1 << 20) + "\r\n", 431},
      {"name of 64 KiB", get + header(std::string(65540, 'n'), 1) + "\r\n", 431},
      {"100,000 headers", manyHeaders + "\r\n", 431},
      {"binary garbage", garbage, 400},
      {"body of 10 MiB announced",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n" + std::string(1 << 16, 'b'),
       413},
      {"endless chunked body", endlessChunks, 413},
      {"body that never ends", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nab", 0},
      {"headers that never end", get, 0},
      {"length beyond 64 bits",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: "
       "99999999999999999999999\r\n\r\n",
       400},
      {"NUL in header", get + std::string("X-A: a\0b\r\n\r\n", 13), 400},
  };
}

// Sends c.bytes while reading; returns the status of the reply, 0 when the
// connection ended without one, -1 when nothing happened within `timeout`.
inline int send(const std::string& address, const Case& c, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  size_t colon = address.rfind(':');
  s.connect({asio::ip::make_address(address.substr(0, colon)),
             static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
  std::thread writer([&] {
    boost::system::error_code ignored;
    asio::write(s, asio::buffer(c.bytes), ignored);  // may fail once the server closes
  });
  std::promise<std::string> reply;
  auto got = reply.get_future();
  std::thread reader([&] {
    std::string in;
    char buf[4096];
    boost::system::error_code ec;
    while (in.find("\r\n") == std::string::npos) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      in.append(buf, n);
    }
    reply.set_value(in);
  });
  int status = -1;
  if (got.wait_for(timeout) == std::future_status::ready) {
    std::string line = got.get();
    status = line.starts_with("HTTP/1.1 ") && line.size() >= 12 ? std::stoi(line.substr(9, 3)) : 0;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  reader.join();
  writer.join();
  return status;
}

}  // namespace abuse
