// kxlog --url: the commands that read and write entries talk to a running
// kxlogd over HTTP/1.1 (or through a TLS-terminating proxy over HTTPS)
// instead of starting the server in this process. One synchronous client
// (Boost.Beast) with a kept-alive connection, the bearer token from
// $KXLOGD_TOKEN, bounded waits, and the daemon's JSON errors turned into
// kxlog's messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kxlog {

// The daemon given with --url; empty: the commands use the local server.
const std::string& RemoteUrl();
void SetRemoteUrl(const std::string& url);

// The local socket of a kxlogd that serves the active project on this
// machine, found at the start of a command; empty when none answers.
const std::string& DaemonSocket();
void SetDaemonSocket(const std::string& path);
// Whether a daemon answers on the socket at `path`.
bool DaemonAnswers(const std::string& path);

// Whether the commands go through a daemon (--url or its local socket).
inline bool UsesDaemon() { return !RemoteUrl().empty() || !DaemonSocket().empty(); }
// Ends a message on an option that a daemon cannot carry out: how this
// call reached one, and what to do instead.
std::string NoCounterpart();

// "http[s]://host[:port][/base]": host a name, an IPv4 address or an IPv6
// address in brackets; port 80 (443 for https) when not given; base a path
// prefix the API lies under (a reverse proxy's), without a trailing "/".
struct ParsedUrl {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 80;
  std::string base;  // "" or "/prefix"
};
// False with *error for anything else: another scheme, credentials in the
// URL, a query or fragment, an empty host, a port outside 1 to 65535.
bool ParseUrl(std::string_view url, ParsedUrl* out, std::string* error);

// A query string's or path segment's value, percent-encoded (RFC 3986
// unreserved characters stay).
std::string UrlEncode(std::string_view value);

// The query string of name/value pairs, "?a=1&b=x%20y", or "" without any.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
std::string QueryString(const QueryParams& params);

class RemoteClient {
 public:
  // The environment variable the token comes from.
  static constexpr const char* kTokenVariable = "KXLOGD_TOKEN";
  // The environment variable naming a PEM file of the authorities an https
  // daemon's certificate may come from, instead of the system's.
  static constexpr const char* kCaVariable = "KXLOGD_CA";

  // The client for DaemonSocket() or else RemoteUrl(); null with *error
  // (bad URL, no token). The local socket needs no token: only the
  // daemon's own user may connect to it.
  static std::unique_ptr<RemoteClient> Open(std::string* error);
  ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // One request: `path` below the base ("/v1/entries?..."), a JSON body
  // unless null. True with *answer (the parsed body, null when empty) for a
  // 2xx status; false with *error ready for the user: the daemon's message,
  // field, result code and the status, or what went wrong on the way.
  bool Call(const std::string& method, const std::string& path, const nlohmann::json& body,
            nlohmann::json* answer, std::string* error);
  bool Get(const std::string& path, nlohmann::json* answer, std::string* error) {
    return Call("GET", path, nullptr, answer, error);
  }

  // The status of the last answer (0 when none came).
  int status() const { return status_; }

 private:
  struct Connection;
  RemoteClient(ParsedUrl url, std::string token, std::string socketPath);
  // Opens the connection (TCP, then TLS for https); "" or what failed.
  std::string Connect();

  ParsedUrl url_;
  std::string token_;
  std::string socketPath_;  // the local socket instead of url_
  std::unique_ptr<Connection> connection_;
  int status_ = 0;
};

// The text of a daemon's error answer ({"error": {"status", "message",
// "field", "hresult"}}) or, when the body is no such object, of the status.
std::string DaemonErrorText(int status, std::string_view body);

}  // namespace kxlog
