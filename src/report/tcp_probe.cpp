/*
 * Runs one blocking TCP connect on an io_context of its own, bounded by a timer on the same loop.
 * Both handlers share finished, timedOut and ec without a lock, since only the calling thread runs
 * them, inside ioc.run().
 */
#include "report/tcp_probe.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/hostport.h"

namespace asio = boost::asio;
using asio::ip::tcp;

Status tcpProbe(const std::string& host, const std::string& port,
                std::chrono::milliseconds timeout) {
  // Taken before the look-up, so time spent resolving leaves less for the connect.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto failed = [&](const std::string& why) {
    return fail(fmt::format("connect {}: {}", joinHostPort(host, port), why));
  };
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec) return failed(ec.message());

  // The connect and the timer race; the first to finish stops the other.
  tcp::socket socket(ioc);
  asio::steady_timer timer(ioc, deadline);
  bool finished = false, timedOut = false;
  asio::async_connect(socket, endpoints,
                      [&](const boost::system::error_code& e, const tcp::endpoint&) {
                        // True when the timer won: closing the socket ends the connect with an
                        // error, which must not be taken for the result.
                        if (finished) return;
                        finished = true;
                        ec = e;
                        // Otherwise ioc.run() would wait for the deadline even after a quick
                        // connect.
                        timer.cancel();
                      });
  timer.async_wait([&](const boost::system::error_code& e) {
    if (e || finished) return;
    finished = timedOut = true;
    socket.close();
  });
  ioc.run();
  if (timedOut) return failed("timed out");
  if (ec) return failed(ec.message());
  socket.close(ec);
  return {};
}
