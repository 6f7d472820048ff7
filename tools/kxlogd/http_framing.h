// What kxlogd refuses of a request's framing once its header is read, before
// it reads the body: a request whose length is in doubt (RFC 9112), or an
// HTTP/1.1 request that names no single host. Apart from the transport, so
// that the fuzzer drives it with the same parser the daemon uses.
#pragma once

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/beast/http.hpp>

#include <cstddef>
#include <optional>
#include <string>

namespace kxlogd {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The parser as the daemon sets it up for each request: header and body
// limits from the settings.
void PrepareParser(RequestParser* parser, size_t maxHeader, size_t maxBody);

// Why the request is refused (400, and the connection closed); none: go on.
// REQUIRES: parser->is_header_done().
std::optional<std::string> FramingRefusal(const RequestParser& parser);

// The read buffer's limit: the parser holds a header, a chunk's size line
// and a chunked body's trailer whole in it and counts the trailer against
// no limit of its own, so this bounds them (the body streams through).
size_t ReadBufferLimit(size_t maxHeader);

}  // namespace kxlogd
