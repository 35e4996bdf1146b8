#pragma once
// A blocking HTTP client for tests: one request per connection.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string>

struct TestReply {
  int status = 0;
  std::string body;
  boost::beast::http::fields headers;
};

// address is "host:port"; target starts with "/".
inline TestReply httpRequest(const std::string& address, boost::beast::http::verb method,
                             const std::string& target, const std::string& body = "",
                             const std::string& contentType = "") {
  namespace http = boost::beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  size_t colon = address.rfind(':');
  socket.connect({boost::asio::ip::make_address(address.substr(0, colon)),
                  static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))});
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, address);
  if (!contentType.empty()) req.set(http::field::content_type, contentType);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.skip(method == http::verb::head);
  http::read(socket, buffer, parser);
  auto res = parser.release();
  return {static_cast<int>(res.result_int()), res.body(), res.base()};
}
