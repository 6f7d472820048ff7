// Arbitrary bytes as what a client sends on one connection, read as the
// daemon reads it: the same parser, limits and read-buffer bound, the
// framing refusals, then the request's target and body through the API's
// parsers; pipelined requests one after the other. The buffer may never hold
// more than its bound, a parsed request's body never more than the limit,
// and nothing may be read past a refused request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http_framing.h"
#include "request_parsing.h"

namespace {

namespace http = boost::beast::http;

// Small limits, so that the fuzzer reaches them.
constexpr size_t kMaxHeader = 512;
constexpr size_t kMaxBody = 4096;

void Route(const http::request<http::string_body>& req) {
  const std::string_view target(req.target().data(), req.target().size());
  const size_t q = target.find('?');
  kxlogd::Params params;
  kxlogd::InputError error;
  if (q != std::string_view::npos && kxlogd::ParseQueryString(target.substr(q + 1), &params, &error)) {
    kxlogd::EntryQuery query;
    kxlogd::ParseEntryQuery(params, &query, &error);
  }
  std::vector<kxlogd::EntryInput> entries;
  kxlogd::ParseEntriesBody(req.body(), 100, &entries, &error);
  const std::string_view id(req["Last-Event-ID"].data(), req["Last-Event-ID"].size());
  kxlogd::Cursor c;
  kxlogd::DecodeCursor(id, &c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t bound = kxlogd::ReadBufferLimit(kMaxHeader);
  size_t at = 0;
  for (int requests = 0; requests < 8 && at < in.size(); ++requests) {
    kxlogd::RequestParser parser;
    kxlogd::PrepareParser(&parser, kMaxHeader, kMaxBody);
    parser.eager(false);  // the header first, as async_read_header
    bool checked = false;
    while (!parser.is_done()) {
      // What a read leaves in the buffer: at most its bound.
      const std::string_view buffered = in.substr(at, bound);
      if (buffered.empty()) return 0;  // the client sent no more
      boost::beast::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(buffered.data(), buffered.size()), ec);
      if (used > buffered.size()) __builtin_trap();
      at += used;
      if (ec == http::error::need_more) {
        // The buffer is full and the parser still needs more: the daemon
        // refuses here (431) and closes.
        if (used == 0 && buffered.size() == bound) return 0;
        if (used == 0 && at + buffered.size() >= in.size()) return 0;
        continue;
      }
      if (ec) return 0;  // refused, the connection closed
      if (parser.is_header_done() && !checked) {
        checked = true;
        if (kxlogd::FramingRefusal(parser)) return 0;
        parser.eager(true);
      }
    }
    const http::request<http::string_body> req = parser.release();
    if (req.body().size() > kMaxBody) __builtin_trap();
    Route(req);
    if (!req.keep_alive()) return 0;
  }
  return 0;
}
