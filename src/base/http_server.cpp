#include "base/http_server.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "base/durations.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {
// Below Beast's 64 KiB limit of one field value, which it enforces by
// throwing rather than by a parse error.
constexpr size_t kHeaderLimit = 32 << 10;
}  // namespace

class HttpServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  void readRequest() {
    waiting_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(server_.bodyLimit_);
    stream_.expires_after(server_.readHeaderTimeout_);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  // Waiting for a request (idle or part-sent), not handling one.
  bool waiting() const { return waiting_; }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    if (parser_->is_done()) {
      // The limit is for reading; left in place, it would still count when the reply is written
      // after a slow handler.
      stream_.expires_never();
      return handle();
    }
    stream_.expires_after(durations().readBodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code e, size_t) {
                       if (e) return self->fail(e);
                       self->stream_.expires_never();
                       self->handle();
                     });
  }

  // A request that cannot be read gets 400 when it was malformed (413 and
  // 431 when too large); a timeout or a closed connection just ends the
  // session.
  void fail(beast::error_code ec) {
    static const auto& httpErrors = make_error_code(http::error::bad_target).category();
    // end_of_stream belongs to the HTTP errors as well, though it only means that the client hung
    // up between requests, so it is tested apart.
    if (ec.category() != httpErrors || ec == http::error::end_of_stream) return close();
    auto status = ec == http::error::body_limit     ? http::status::payload_too_large
                  : ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                    : http::status::bad_request;
    auto reply = std::make_shared<Response>(textReply(status, http::obsolete_reason(status)));
    reply->keep_alive(false);
    reply->prepare_payload();
    http::async_write(
        stream_, *reply,
        [self = shared_from_this(), reply](beast::error_code, size_t) { self->close(); });
  }

  void handle() {
    waiting_ = false;
    auto request = std::make_shared<Request>(parser_->release());
    server_.handlers_.spawn([self = shared_from_this(), request] {
      Response reply = self->respond(*request);
      reply.version(request->version());
      reply.keep_alive(request->keep_alive());
      reply.prepare_payload();
      asio::post(self->stream_.get_executor(), [self, request, reply = std::move(reply)]() mutable {
        self->send(*request, std::move(reply));
      });
    });
  }

  Response respond(const Request& request) {
    try {
      return server_.handler_(request);
    } catch (const std::exception&) {
      return textReply(http::status::internal_server_error, "Internal Server Error");
    }
  }

  // HEAD gets the headers a GET would get, Content-Length included.
  void send(const Request& request, Response reply) {
    bool keepAlive = reply.keep_alive();
    auto done = [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
      if (ec || !keepAlive) return self->close();
      self->readRequest();
    };
    if (request.method() == http::verb::head) {
      auto head = std::make_shared<http::response<http::empty_body>>(std::move(reply.base()));
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
      stream_.expires_after(durations().writeTimeout);
      http::async_write_header(stream_, *sr,
                               [done, head, sr](beast::error_code ec, size_t n) { done(ec, n); });
      return;
    }
    auto owned = std::make_shared<Response>(std::move(reply));
    auto sr = std::make_shared<http::response_serializer<http::string_body>>(*owned);
    writeSome(sr, [done, owned](beast::error_code ec) { done(ec, 0); });
  }

  // The write limit is for a reply that makes no progress: it starts again
  // whenever the client has taken bytes, so a large log on a slow uplink
  // goes through while a client that stops reading is cut.
  void writeSome(std::shared_ptr<http::response_serializer<http::string_body>> sr,
                 std::function<void(beast::error_code)> done) {
    stream_.expires_after(durations().writeTimeout);
    http::async_write_some(stream_, *sr,
                           [self = shared_from_this(), sr, done](beast::error_code ec, size_t) {
                             if (ec || sr->is_done()) return done(ec);
                             self->writeSome(sr, done);
                           });
  }

  HttpServer& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool waiting_ = false;  // touched on the server's thread only
};

HttpServer::HttpServer(Handler handler, std::chrono::milliseconds readHeaderTimeout,
                       size_t bodyLimit, size_t maxConnections)
    : handler_(std::move(handler)),
      readHeaderTimeout_(readHeaderTimeout),
      bodyLimit_(bodyLimit),
      maxConnections_(maxConnections),
      acceptor_(ioc_),
      acceptPause_(ioc_) {}

HttpServer::~HttpServer() {
  close();
  handlers_.wait();
#ifndef _WIN32
  if (spare_ >= 0) ::close(spare_);
#endif
}

Result<std::string> HttpServer::listen(const std::string& host, unsigned short port) {
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("listen: bad address " + host);
  tcp::endpoint endpoint(address, port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  refillSpare();
  auto local = acceptor_.local_endpoint(ec);
  return local.address().to_string() + ":" + std::to_string(local.port());
}

// An exception out of a connection's handling unwinds that connection's
// operation, and with it the last reference to its session, which closes
// the socket; the other connections and the listener go on.
Status HttpServer::serve() {
  accept();
  for (;;) {
    try {
      // After an exception run() can be entered again without a restart, and the remaining work is
      // still queued. It returns normally once closeAll() has stopped the context.
      ioc_.run();
      break;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "HTTP connection dropped: %s\n", e.what());
    }
  }
  handlers_.wait();
  return {};
}

// Accept errors are never fatal: with descriptors exhausted the spare one
// makes room for the waiting connection, so the page and Stop still
// answer; without a spare the listener pauses briefly, while the read
// timeouts free some.
void HttpServer::accept() {
  refillSpare();
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    if (ec && outOfDescriptors(ec)) socket = acceptWithSpare(ec);
    if (ec) {
      acceptPause_.expires_after(durations().acceptBackoff);
      acceptPause_.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

bool HttpServer::outOfDescriptors(const beast::error_code& ec) {
#ifdef _WIN32
  return ec == asio::error::no_descriptors;
#else
  return ec == asio::error::no_descriptors ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
#endif
}

// The spare descriptor given up for the connection that waits; it is
// taken again once a descriptor is free.
tcp::socket HttpServer::acceptWithSpare(beast::error_code& ec) {
  tcp::socket socket(ioc_);
#ifdef _WIN32
  (void)ec;  // no descriptor limit there to keep a spare for
#else
  if (spare_ < 0) return socket;
  ::close(spare_);
  spare_ = -1;
  beast::error_code nb;
  acceptor_.non_blocking(true, nb);
  acceptor_.accept(socket, ec);
#endif
  return socket;
}

void HttpServer::refillSpare() {
#ifndef _WIN32
  if (spare_ < 0) spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
}

void HttpServer::admit(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<Session>(*this, std::move(socket));
  std::shared_ptr<Session> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::erase_if(sessions_, [](auto& w) { return w.expired(); });
    if (sessions_.size() >= maxConnections_) dropped = oldestWaiting();
    sessions_.push_back(session);
  }
  if (dropped) dropped->close();
  session->readRequest();
}

// The connection that has waited longest for a request: an idle keep-alive
// connection or one sending its request slowly. Dropping it costs a browser
// a reconnect.
std::shared_ptr<HttpServer::Session> HttpServer::oldestWaiting() {
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    auto s = it->lock();
    if (s && s->waiting()) {
      sessions_.erase(it);
      return s;
    }
  }
  return nullptr;
}

size_t HttpServer::connections() {
  std::lock_guard lock(mu_);
  return std::count_if(sessions_.begin(), sessions_.end(),
                       [](const std::weak_ptr<Session>& w) { return !w.expired(); });
}

void HttpServer::close() {
  // Posted, so that acceptor, timer and sockets are touched on the I/O thread. Before serve()
  // runs, the call waits in the queue and ends run() soon after it starts.
  asio::post(ioc_, [this] { closeAll(); });
}

void HttpServer::closeAll() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& weak : sessions_)
      if (auto s = weak.lock()) open.push_back(std::move(s));
    sessions_.clear();
  }
  beast::error_code ignored;
  acceptor_.close(ignored);
  acceptPause_.cancel();
  for (auto& s : open) s->close();
  // Completions of the sockets just closed may still be queued; after the stop they are not run.
  ioc_.stop();
}

// Carries no Content-Length yet: fail() and handle() call prepare_payload() before a reply goes
// out.
Response textReply(http::status status, std::string_view message) {
  Response reply(status, 11);
  reply.set(http::field::content_type, "text/plain; charset=utf-8");
  reply.set("X-Content-Type-Options", "nosniff");
  reply.body() = std::string(message) + "\n";
  return reply;
}

Response emptyReply(http::status status) { return Response(status, 11); }
