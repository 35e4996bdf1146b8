#pragma once
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/task_group.h"

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Handler = std::function<Response(const Request&)>;

// A small HTTP/1.1 server on one TCP listener. Request headers must arrive
// within the read-header timeout, a body within the read-body timeout, and
// a reply must not stand still for the write timeout; headers beyond 32 KiB get
// 431, bodies beyond bodyLimit 413. Each request is handled on a task of its
// own, so a handler may block. Nothing a client sends ends more than its own
// connection: past maxConnections the connection that has waited longest
// for a request is dropped, so clients that hold connections open cannot
// use up the descriptors; when the process has none left, a spare one
// kept for that makes room for one more connection, and a failed accept
// is retried after a short pause. close() drops the listener and every connection at once, without
// draining.
class HttpServer {
 public:
  static constexpr size_t kDefaultBodyLimit = 8 << 10;
  static constexpr size_t kDefaultMaxConnections = 64;

  HttpServer(Handler handler, std::chrono::milliseconds readHeaderTimeout,
             size_t bodyLimit = kDefaultBodyLimit, size_t maxConnections = kDefaultMaxConnections);
  ~HttpServer();

  // Listens on host:port (port 0: chosen by the system); returns the
  // listener's address as host:port.
  Result<std::string> listen(const std::string& host, unsigned short port = 0);
  // Serves until close(); success when closed, else the listener's error.
  Status serve();
  // Safe from any thread, also before serve() runs.
  void close();
  // Connections open now, from any thread.
  size_t connections();

  class Session;

 private:
  void accept();
  void admit(boost::asio::ip::tcp::socket socket);
  static bool outOfDescriptors(const boost::system::error_code& ec);
  boost::asio::ip::tcp::socket acceptWithSpare(boost::system::error_code& ec);
  void refillSpare();
  void closeAll();
  std::shared_ptr<Session> oldestWaiting();

  Handler handler_;
  std::chrono::milliseconds readHeaderTimeout_;
  size_t bodyLimit_;
  size_t maxConnections_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer acceptPause_;
  std::mutex mu_;                               // guards sessions_ and closed_
  std::list<std::weak_ptr<Session>> sessions_;  // oldest first
  bool closed_ = false;
  TaskGroup handlers_;
  int spare_ = -1;  // a descriptor kept for when there are none left (POSIX)
};

// Plain-text reply: the message and a line feed, marked not to be sniffed.
Response textReply(http::status status, std::string_view message);
Response emptyReply(http::status status);
