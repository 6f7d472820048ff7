#include "http_framing.h"

namespace kxlogd {

namespace http = boost::beast::http;

void PrepareParser(RequestParser* parser, size_t maxHeader, size_t maxBody) {
  parser->body_limit(maxBody);
  parser->header_limit(static_cast<std::uint32_t>(maxHeader));
}

std::optional<std::string> FramingRefusal(const RequestParser& parser) {
  const auto& h = parser.get();
  if (h.count(http::field::transfer_encoding) > 0 && !parser.chunked()) {
    return "a Transfer-Encoding must end in chunked";
  }
  if (h.version() >= 11 && h.count(http::field::host) != 1) return "an HTTP/1.1 request names one Host";
  return std::nullopt;
}

// Room beyond the header limit, so that the parser's own limit answers an
// overlong header (431) before the buffer's does.
size_t ReadBufferLimit(size_t maxHeader) { return maxHeader + 1024; }

}  // namespace kxlogd
