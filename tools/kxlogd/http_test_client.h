// A synchronous HTTP/1.1 client on one keep-alive connection to a daemon on
// the loopback, for the load test and the benchmark. A failed exchange is
// status 0 and is never repeated (a repeated POST could store twice); the
// next request opens a new connection.
#pragma once

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <string>

namespace kxlogd_test {

class HttpClient {
 public:
  HttpClient(unsigned short port, std::string token)
      : port_(port), auth_("Bearer " + std::move(token)) {}

  // The status (0: no answer) and the body in *answer.
  int Request(boost::beast::http::verb method, const std::string& target, const std::string& body,
              std::string* answer) {
    namespace http = boost::beast::http;
    boost::beast::error_code ec;
    if (!stream_.socket().is_open()) {
      buffer_.clear();
      stream_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
      if (ec) return 0;
      stream_.socket().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    }
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, auth_);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.keep_alive(true);
    req.prepare_payload();
    http::write(stream_, req, ec);
    http::response_parser<http::string_body> parser;
    parser.body_limit(1ull << 30);
    if (!ec) http::read(stream_, buffer_, parser, ec);
    if (ec) {
      stream_.socket().close(ec);
      return 0;
    }
    http::response<http::string_body> res = parser.release();
    if (!res.keep_alive()) stream_.socket().close(ec);
    *answer = std::move(res.body());
    return res.result_int();
  }

  int Get(const std::string& target, std::string* answer) {
    return Request(boost::beast::http::verb::get, target, "", answer);
  }
  int Post(const std::string& target, const std::string& body, std::string* answer) {
    return Request(boost::beast::http::verb::post, target, body, answer);
  }

 private:
  boost::asio::io_context io_;
  boost::beast::tcp_stream stream_{io_};
  boost::beast::flat_buffer buffer_;
  unsigned short port_;
  std::string auth_;
};

// The "next" cursor of a page of GET /v1/entries, empty when it is null.
// The daemon writes the members in name order, so "next" is the last one.
inline std::string NextCursor(const std::string& page) {
  const std::string key = "\"next\":";
  const size_t at = page.rfind(key);
  if (at == std::string::npos || page.compare(at + key.size(), 1, "\"") != 0) return "";
  const size_t start = at + key.size() + 1;
  return page.substr(start, page.find('"', start) - start);
}

}  // namespace kxlogd_test
