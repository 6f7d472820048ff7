// The HTTP API of kxlogd over the log service: routing, tokens, JSON and CSV.
// Transport-free: a request in, a response out.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "log_service.h"
#include "request_parsing.h"
#include "static_files.h"

namespace kxlogd {

struct ApiRequest {
  std::string method, target, body, authorization, accept;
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
  enum Access { kNone, kRead, kWrite };
  struct Grant {
    Access access = kNone;
    std::string user;  // who the token acts as
  };
  TokenCheck(const std::vector<TokenSetting>& readOnly, const std::vector<TokenSetting>& readWrite);
  Grant Check(const std::string& authorization) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest Hash(const std::string& token);
  struct Known {
    Digest digest;
    Access access;
    std::string user;
  };
  std::vector<Known> tokens_;
};

class Api {
 public:
  Api(LogService* service, TokenCheck tokens, const StaticFiles* files = nullptr)
      : service_(service), tokens_(std::move(tokens)), files_(files) {}
  ApiResponse Handle(const ApiRequest& request) const;

 private:
  ApiResponse Static(const ApiRequest& request, const std::string& path) const;

  LogService* service_;
  TokenCheck tokens_;
  const StaticFiles* files_;
};

// {"error": {...}} with the status, message and, where known, field and result code.
ApiResponse ErrorResponse(const Outcome& o);

}  // namespace kxlogd
