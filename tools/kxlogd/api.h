// The HTTP API of kxlogd over the log service: routing, tokens, JSON and CSV.
// Transport-free: a request in, a response out.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log_service.h"
#include "request_parsing.h"
#include "static_files.h"

namespace kxlogd {

struct ApiRequest {
  std::string method, target, body, authorization, accept;
  std::string lastEventId;  // of a stream that resumes
  // A request over the owner-only local socket: its peer is the daemon's
  // own account, which may do anything without a token.
  std::string localUser;
  // The client's address (HTTP): the machine of its entries when they
  // name none. Empty on the local socket (the server's own machine).
  std::string peer;
};

class LiveTail;

// What a live tail asks for: its filters, and where it resumes (none: from now).
struct StreamRequest {
  EntryQuery query;
  EntryFilter filter;
  std::optional<Cursor> after;
};

struct ApiResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the usual ones
};

// The tokens, kept only as fixed-length hashes so that comparing them takes
// the same time whatever the token given.
class TokenCheck {
 public:
  struct Grant {
    std::optional<Role> role;  // none: no token, or an unknown one
    std::string user;          // who the token acts as
    std::string machine;       // the one machine it may name; empty: any
  };
  explicit TokenCheck(const std::vector<TokenSetting>& tokens);
  // "Bearer <token>", the scheme in any letter case.
  Grant Check(std::string_view authorization) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest Hash(std::string_view token);
  struct Known {
    Digest digest;
    Grant grant;
  };
  std::vector<Known> tokens_;
};

class Api {
 public:
  Api(LogService* service, TokenCheck tokens, const StaticFiles* files = nullptr, LiveTail* tail = nullptr)
      : service_(service), tokens_(std::move(tokens)), files_(files), tail_(tail) {}
  ApiResponse Handle(const ApiRequest& request) const;
  // GET /v1/entries/stream: true with *out to open the stream, else false
  // with the answer to send instead.
  bool OpenStream(const ApiRequest& request, StreamRequest* out, ApiResponse* refusal) const;
  LogService* service() const { return service_; }

 private:
  ApiResponse Static(const ApiRequest& request, const std::string& path) const;

  LogService* service_;
  TokenCheck tokens_;
  const StaticFiles* files_;
  LiveTail* tail_;
};

// {"error": {...}} with the status, message and, where known, field and result code.
ApiResponse ErrorResponse(const Outcome& o);

// One Server-Sent Event of an entry: its cursor as the id, its JSON as data.
std::string EntryEvent(const EntryRow& row);

}  // namespace kxlogd
