#include "remote_client.h"

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;

namespace kxlog {
namespace {

// A daemon that is up accepts at once; a host that drops packets should not
// hold the tool for minutes.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// One request and its answer. The daemon answers a page of entries within a
// few seconds; the bound is for a daemon that hangs, not for a slow one.
constexpr auto kRequestTimeout = std::chrono::seconds(120);
// An answer larger than this is no answer of kxlogd (a page of 10,000
// entries with texts of 1,000 characters stays well below).
constexpr uint64_t kMaxAnswer = 256ull << 20;

std::string& UrlOption() {
  static std::string url;
  return url;
}

std::string& SocketOption() {
  static std::string path;
  return path;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool IsIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Runs the operation `start` begins until its handler has run: the stream's
// expiry bounds it, so a synchronous call still cannot hang.
template <typename Start>
beast::error_code RunOne(asio::io_context& io, Start start) {
  beast::error_code result = asio::error::would_block;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  io.restart();
  io.run();
  return result;
}

}  // namespace

const std::string& RemoteUrl() { return UrlOption(); }
void SetRemoteUrl(const std::string& url) { UrlOption() = url; }
const std::string& DaemonSocket() { return SocketOption(); }
void SetDaemonSocket(const std::string& path) { SocketOption() = path; }

bool DaemonAnswers(const std::string& path) {
  // A path too long for a socket address is none kxlogd listens on.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
  // The daemon serves its own user only (another one, root included, would
  // be turned away after connecting): a daemon of another user is none of
  // this call's, which then runs the server itself as before.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  asio::io_context io;
  local::socket socket(io);
  beast::error_code ec;
  socket.connect(local::endpoint(path), ec);
  return !ec;
}

std::string NoCounterpart() {
  return RemoteUrl().empty()
             ? "it has no counterpart through the kxlogd that serves this project (--local "
               "runs the server in this process instead)"
             : "it has no counterpart with --url";
}

bool ParseUrl(std::string_view url, ParsedUrl* out, std::string* error) {
  auto fail = [&](const std::string& why) {
    *error = "--url " + std::string(url) + ": " + why;
    return false;
  };
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("not a URL; give http://HOST[:PORT][/BASE]");
  const std::string scheme = Lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return fail("the scheme must be http:// or https://");
  std::string_view rest = url.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return fail("a query or fragment has no place in it");
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return fail("blanks or control characters in it");
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    return fail("credentials do not belong in the URL; the token goes in " +
                std::string(RemoteClient::kTokenVariable));
  }
  ParsedUrl parsed;
  parsed.tls = scheme == "https";
  parsed.port = parsed.tls ? 443 : 80;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("an IPv6 address without its closing \"]\"");
    parsed.host = std::string(authority.substr(1, close - 1));
    if (parsed.host.find(':') == std::string::npos) return fail("brackets hold an IPv6 address only");
    for (char c : parsed.host) {
      if (!IsIpv6Char(c)) return fail("\"" + parsed.host + "\" is no IPv6 address");
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("a port follows the address as \":PORT\"");
      hasPort = true;
      portText = after.substr(1);
    }
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':', colon + 1) != std::string_view::npos) {
        return fail("an IPv6 address goes in brackets: http://[::1]:8470");
      }
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    parsed.host = std::string(authority.substr(0, colon));
    for (char c : parsed.host) {
      if (!IsHostChar(c)) return fail("\"" + parsed.host + "\" is no host name or address");
    }
  }
  if (parsed.host.empty()) return fail("no host");
  if (hasPort) {
    unsigned long port = 0;
    const bool digits = !portText.empty() && portText.size() <= 5 &&
                        portText.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) port = std::stoul(std::string(portText));
    if (!digits || port < 1 || port > 65535) return fail("the port must be 1 to 65535");
    parsed.port = static_cast<uint16_t>(port);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  parsed.base = std::string(path);
  *out = std::move(parsed);
  return true;
}

std::string UrlEncode(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string QueryString(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    out += (out.empty() ? "?" : "&") + UrlEncode(name) + "=" + UrlEncode(value);
  }
  return out;
}

std::string DaemonErrorText(int status, std::string_view body) {
  std::string text;
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const nlohmann::json& e = j["error"];
    if (e.contains("message") && e["message"].is_string()) text = e["message"].get<std::string>();
    if (e.contains("field") && e["field"].is_string()) {
      text += " (field " + e["field"].get<std::string>() + ")";
    }
    if (e.contains("hresult") && e["hresult"].is_string()) {
      text += " (result " + e["hresult"].get<std::string>() + ")";
    }
  }
  if (text.empty()) text = "no error description";
  text = "kxlogd answered " + std::to_string(status) + ": " + text;
  if (status == 401) {
    text += "; is " + std::string(RemoteClient::kTokenVariable) + " a token of this daemon?";
  } else if (status == 403 && j.is_object() && j["error"].is_object() &&
             j["error"].contains("needs") && j["error"]["needs"].is_string()) {
    // The daemon's message names the role; this says where it is set.
    text += "; give " + std::string(RemoteClient::kTokenVariable) + " a token_" +
            j["error"]["needs"].get<std::string>() + " of the daemon's settings";
  }
  return text;
}

struct RemoteClient::Connection {
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_client};
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  std::optional<beast::basic_stream<local>> byPath;
  beast::flat_buffer buffer;

  bool open() const { return plain || secure || byPath; }
  beast::tcp_stream& tcp() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
  template <class Duration>
  void ExpiresAfter(Duration d) {
    if (byPath) {
      byPath->expires_after(d);
    } else {
      tcp().expires_after(d);
    }
  }
  void Close() {
    beast::error_code ec;
    if (byPath) {
      byPath->socket().shutdown(asio::socket_base::shutdown_both, ec);
      byPath->socket().close(ec);
    } else if (open()) {
      tcp().socket().shutdown(asio::socket_base::shutdown_both, ec);
      tcp().socket().close(ec);
    }
    // A TLS session is not shut down politely: the daemon's answers are
    // complete by their length, so a cut-off cannot pass for an answer.
    secure.reset();
    plain.reset();
    byPath.reset();
    buffer.clear();
  }
};

RemoteClient::RemoteClient(ParsedUrl url, std::string token, std::string socketPath)
    : url_(std::move(url)),
      token_(std::move(token)),
      socketPath_(std::move(socketPath)),
      connection_(std::make_unique<Connection>()) {}

RemoteClient::~RemoteClient() {
  connection_->Close();
  // The token leaves no copy behind in freed memory.
  std::fill(token_.begin(), token_.end(), '\0');
}

std::unique_ptr<RemoteClient> RemoteClient::Open(std::string* error) {
  if (!DaemonSocket().empty()) {
    ParsedUrl none;
    none.host = "localhost";
    return std::unique_ptr<RemoteClient>(new RemoteClient(std::move(none), "", DaemonSocket()));
  }
  ParsedUrl url;
  if (!ParseUrl(RemoteUrl(), &url, error)) return nullptr;
  const char* token = std::getenv(kTokenVariable);
  if (!token || !*token) {
    *error = std::string("--url needs the daemon's token in $") + kTokenVariable + ", which is not set";
    return nullptr;
  }
  for (const char* p = token; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < ' ' || c == 0x7F) {
      *error = std::string("$") + kTokenVariable + " holds a control character";
      return nullptr;
    }
  }
  auto client = std::unique_ptr<RemoteClient>(new RemoteClient(std::move(url), token, ""));
  if (client->url_.tls) {
    // The peer must show a certificate for the host named in the URL,
    // signed by an authority of the system's store or of $KXLOGD_CA.
    ssl::context& tls = client->connection_->tls;
    beast::error_code ec;
    tls.set_verify_mode(ssl::verify_peer, ec);
    const char* ca = std::getenv(kCaVariable);
    if (ca && *ca) {
      tls.load_verify_file(ca, ec);
      if (ec) {
        *error = std::string("$") + kCaVariable + " " + ca + ": " + ec.message();
        return nullptr;
      }
    } else {
      tls.set_default_verify_paths(ec);
    }
  }
  return client;
}

std::string RemoteClient::Connect() {
  Connection& c = *connection_;
  if (!socketPath_.empty()) {
    c.byPath.emplace(c.io);
    c.byPath->expires_after(kConnectTimeout);
    const beast::error_code ec =
        RunOne(c.io, [&](auto done) { c.byPath->async_connect(local::endpoint(socketPath_), done); });
    if (ec) c.Close();
    return ec ? ec.message() : "";
  }
  const std::string port = std::to_string(url_.port);
  tcp::resolver resolver(c.io);
  tcp::resolver::results_type endpoints;
  beast::error_code ec = RunOne(c.io, [&](auto done) {
    resolver.async_resolve(url_.host, port,
                           [&endpoints, done](beast::error_code e, tcp::resolver::results_type r) mutable {
                             endpoints = std::move(r);
                             done(e);
                           });
  });
  if (ec) return url_.host + ": " + ec.message();
  if (url_.tls) {
    c.secure.emplace(c.io, c.tls);
  } else {
    c.plain.emplace(c.io);
  }
  c.tcp().expires_after(kConnectTimeout);
  ec = RunOne(c.io, [&](auto done) { c.tcp().async_connect(endpoints, done); });
  if (!ec && url_.tls) {
    // The name the certificate must hold, also sent for servers with several.
    c.secure->set_verify_callback(ssl::host_name_verification(url_.host));
    asio::ip::make_address(url_.host, ec);
    if (ec) SSL_set_tlsext_host_name(c.secure->native_handle(), url_.host.c_str());
    ec = RunOne(c.io, [&](auto done) { c.secure->async_handshake(ssl::stream_base::client, done); });
    if (ec && ec.category() == asio::error::get_ssl_category()) {
      c.Close();
      return "the TLS handshake failed (" + ec.message() +
             "); does the certificate name " + url_.host + " and come from an authority "
             "the system or $" + kCaVariable + " trusts?";
    }
  }
  if (ec) {
    c.Close();
    return ec == beast::error::timeout
               ? "no connection within " + std::to_string(kConnectTimeout.count()) + " s"
               : ec.message();
  }
  return "";
}

bool RemoteClient::Call(const std::string& method, const std::string& path,
                        const nlohmann::json& body, nlohmann::json* answer, std::string* error) {
  status_ = 0;
  Connection& c = *connection_;
  const bool v6 = url_.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + url_.host + "]" : url_.host;
  const bool defaultPort = url_.port == (url_.tls ? 443 : 80);
  const std::string hostPort = host + ":" + std::to_string(url_.port);
  const std::string where =
      socketPath_.empty() ? "kxlogd at " + std::string(url_.tls ? "https://" : "http://") + hostPort + url_.base
                          : "kxlogd at " + socketPath_;

  http::request<http::string_body> req{http::string_to_verb(method), url_.base + path, 11};
  req.set(http::field::host, defaultPort ? host : hostPort);
  req.set(http::field::user_agent, "kxlog");
  req.set(http::field::accept, "application/json");
  if (!token_.empty()) req.set(http::field::authorization, "Bearer " + token_);
  if (!body.is_null()) {
    req.set(http::field::content_type, "application/json");
    req.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  req.keep_alive(true);
  req.prepare_payload();

  // A kept-alive connection the daemon has closed in the meantime fails on
  // first use; a GET then goes once more on a new one. Other requests are
  // not repeated: the daemon may have carried one out before it closed.
  for (int attempt = 0;; ++attempt) {
    const bool reused = c.open();
    if (!c.open()) {
      const std::string why = Connect();
      if (!why.empty()) {
        *error = "cannot reach " + where + ": " + why;
        return false;
      }
    }
    c.ExpiresAfter(kRequestTimeout);
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswer);
    auto exchange = [&](auto& stream) {
      beast::error_code ec = RunOne(c.io, [&](auto done) { http::async_write(stream, req, done); });
      if (!ec) ec = RunOne(c.io, [&](auto done) { http::async_read(stream, c.buffer, parser, done); });
      return ec;
    };
    const beast::error_code ec = c.byPath     ? exchange(*c.byPath)
                                 : c.secure ? exchange(*c.secure)
                                            : exchange(*c.plain);
    if (ec) {
      c.Close();
      const bool stale = ec == http::error::end_of_stream || ec == asio::error::eof ||
                         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
                         ec == ssl::error::stream_truncated;
      if (reused && stale && attempt == 0 && method == "GET") continue;
      *error = where + ": " +
               (ec == beast::error::timeout
                    ? "no answer within " + std::to_string(kRequestTimeout.count()) + " s"
                    : ec == http::error::body_limit ? std::string("the answer is too large")
                                                    : "the connection failed: " + ec.message());
      return false;
    }
    http::response<http::string_body> res = parser.release();
    if (!res.keep_alive()) c.Close();
    status_ = static_cast<int>(res.result_int());
    if (status_ < 200 || status_ >= 300) {
      *error = DaemonErrorText(status_, res.body());
      return false;
    }
    if (res.body().empty()) {
      *answer = nullptr;
      return true;
    }
    *answer = nlohmann::json::parse(res.body(), nullptr, false);
    if (answer->is_discarded()) {
      *error = where + " answered " + std::to_string(status_) + " with no JSON; is it kxlogd?";
      return false;
    }
    return true;
  }
}

}  // namespace kxlog
