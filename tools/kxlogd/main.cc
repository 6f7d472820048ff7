// kxlogd: hosts the log server in-process and serves it over HTTP/1.1.
// One I/O thread runs every connection asynchronously (an idle client holds
// no thread); the calls into the server run on a small pool so that a long
// query does not stall the other connections.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>

#include "api.h"
#include "event_stream.h"
#include "http_framing.h"
#include "live_tail.h"
#include "kx/registry.h"
#include "log_service.h"
#include "project_claim.h"
#include "project_lookup.h"
#include "request_parsing.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using LocalStream = beast::basic_stream<local>;

namespace kxlogd {
namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kLinger = std::chrono::seconds(3);

struct Context {
  const Settings* settings;
  asio::ssl::context* tls;  // null: plain HTTP
  const Api* api;
  asio::thread_pool* pool;
  // Queries that read many entries (pages, histograms) wait here, so that
  // a few heavy ones leave the pool above free for everything else.
  asio::thread_pool* heavyPool;
  LiveTail* tail;
  std::atomic<size_t>* openStreams;
};

// The request reads whole logbooks' entries.
bool Heavy(const std::string& method, const std::string& path) {
  return method == "GET" && (path == "/v1/entries" || path == "/v1/entries/histogram");
}

// Stream: beast::tcp_stream for HTTP clients, TlsStream for HTTPS ones,
// LocalStream for the owner-only local socket (whose requests carry the
// peer's account, not a token).
template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  Connection(Stream stream, const Context& ctx, std::string localUser = "")
      : stream_(std::move(stream)),
        buffer_(ReadBufferLimit(ctx.settings->maxHeader)),
        ctx_(ctx),
        localUser_(std::move(localUser)) {}

  // HTTPS: the handshake, then the first request.
  void Handshake() {
    Lowest().expires_after(kIdleTimeout);
    stream_.async_handshake(asio::ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              if (ec) {
                                beast::error_code ignored;
                                self->Lowest().socket().close(ignored);
                                return;
                              }
                              self->Read();
                            });
  }

  void Read() {
    parser_.emplace();
    PrepareParser(&*parser_, ctx_.settings->maxHeader, ctx_.settings->maxBody);
    method_ = "-";
    path_ = "-";
    head_ = false;
    Lowest().expires_after(kIdleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Connection::OnHeader, this->shared_from_this()));
  }

 private:
  bool Ended(beast::error_code ec) {
    return ec == http::error::end_of_stream || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // A request that cannot be read: answered, and the connection closed, as
  // what follows cannot be told from the next request.
  void RefuseFraming(beast::error_code ec) {
    const Outcome o = ec == http::error::body_limit ? Outcome::Error(413, "the body is too large")
                      : ec == http::error::header_limit || ec == http::error::buffer_overflow
                          ? Outcome::Error(431, "the header (or a chunked body's trailer) is too large")
                          : Outcome::Error(400, "malformed request");
    Send(ErrorResponse(o), false, "");
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (Ended(ec)) return Close();
    if (ec) return RefuseFraming(ec);
    const auto& h = parser_->get();
    method_ = std::string(h.method_string());
    path_ = std::string(h.target().substr(0, h.target().find('?')));
    if (const auto refusal = FramingRefusal(*parser_)) {
      return Send(ErrorResponse(Outcome::Error(400, *refusal)), false, "");
    }
    if (beast::iequals(h[http::field::expect], "100-continue")) {
      if (parser_->content_length() && *parser_->content_length() > ctx_.settings->maxBody) {
        return RefuseFraming(http::error::body_limit);
      }
      // The client waits for this before it sends the body.
      auto self = this->shared_from_this();
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      return http::async_write(stream_, *cont, [self, cont](beast::error_code wec, std::size_t) {
        if (wec) return self->Close();
        self->ReadBody();
      });
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Connection::OnRead, this->shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (Ended(ec)) return Close();
    if (ec) return RefuseFraming(ec);
    http::request<http::string_body> req = parser_->release();
    const std::string origin(req[http::field::origin]);
    const bool keep = req.keep_alive();
    if (req.method() == http::verb::options) {
      ApiResponse r{204, "", "", {}};
      return Send(r, keep, origin, true);
    }
    // HEAD is answered as GET without the body.
    head_ = req.method() == http::verb::head;
    ApiRequest api{head_ ? std::string("GET") : std::string(req.method_string()),
                   std::string(req.target()), std::move(req.body()),
                   std::string(req[http::field::authorization]), std::string(req[http::field::accept]),
                   std::string(req["Last-Event-ID"]), localUser_, Peer()};
    auto self = this->shared_from_this();
    if (req.method() == http::verb::get && api.target.substr(0, api.target.find('?')) == "/v1/entries/stream") {
      if constexpr (std::is_same_v<Stream, LocalStream>) {
        return Send(ErrorResponse(Outcome::Error(404, "the live tail is served over HTTP only")), keep, origin);
      } else {
        return OpenStream(std::move(api), keep, origin);
      }
    }
    asio::thread_pool& pool = Heavy(api.method, path_) ? *ctx_.heavyPool : *ctx_.pool;
    asio::post(pool, [self, api = std::move(api), keep, origin]() {
      ApiResponse r;
      try {
        r = self->ctx_.api->Handle(api);
      } catch (const std::exception&) {
        r = ErrorResponse(Outcome::Error(500, "internal error"));
      }
      asio::post(self->stream_.get_executor(), [self, r = std::move(r), keep, origin]() {
        self->Send(r, keep, origin);
      });
    });
  }

  auto& Lowest() { return beast::get_lowest_layer(stream_); }

  std::string Peer() {
    if constexpr (!std::is_same_v<Stream, LocalStream>) {
      beast::error_code ec;
      const auto ep = Lowest().socket().remote_endpoint(ec);
      if (!ec) {
        const auto a = ep.address();
        return a.is_v6() && a.to_v6().is_v4_mapped()
                   ? asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string()
                   : a.to_string();
      }
    }
    return "";
  }

  // Checks and resolves on the pool (the catalogue may be asked), then hands
  // the connection over to the stream.
  void OpenStream(ApiRequest api, bool keep, std::string origin) {
    auto self = this->shared_from_this();
    asio::post(*ctx_.pool, [self, api = std::move(api), keep, origin]() {
      StreamRequest request;
      ApiResponse refusal;
      const bool ok = self->ctx_.api->OpenStream(api, &request, &refusal);
      if (ok) std::fprintf(stderr, "kxlogd: GET /v1/entries/stream 200\n");
      asio::post(self->stream_.get_executor(), [self, ok, request = std::move(request),
                                                refusal = std::move(refusal), keep, origin]() mutable {
        if (!ok) return self->Send(refusal, keep, origin);
        if (*self->ctx_.openStreams >= self->ctx_.settings->maxStreams) {
          return self->Send(ErrorResponse(Outcome::Error(503, "too many open streams")), false, origin);
        }
        std::string extra;
        if (const std::string allowed = self->AllowedOrigin(origin); !allowed.empty()) {
          extra = "Access-Control-Allow-Origin: " + allowed + "\r\nVary: Origin\r\n";
        }
        self->Lowest().expires_never();
        std::make_shared<EventStream<Stream>>(std::move(self->stream_), std::move(request), std::move(extra),
                                      self->ctx_.tail, self->ctx_.api->service(), self->ctx_.pool,
                                      self->ctx_.openStreams)
            ->Start();
      });
    });
  }

  // The origin to allow by CORS, or empty.
  std::string AllowedOrigin(const std::string& origin) const {
    const auto& origins = ctx_.settings->corsOrigins;
    if (origin.empty() || origins.empty()) return "";
    if (std::find(origins.begin(), origins.end(), origin) != origins.end() ||
        std::find(origins.begin(), origins.end(), "*") != origins.end()) {
      return origin;
    }
    return "";
  }

  void Send(const ApiResponse& r, bool keep, const std::string& origin, bool preflight = false) {
    // Every answer, also one before routing: method and path, never a
    // header or the query, so never a token.
    std::fprintf(stderr, "kxlogd: %s %s %d\n", method_.c_str(), path_.c_str(), r.status);
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(r.status), 11);
    res->set(http::field::server, "kxlogd");
    if (!r.contentType.empty()) res->set(http::field::content_type, r.contentType);
    res->set(http::field::cache_control, "no-store");
    if (const std::string allowed = AllowedOrigin(origin); !allowed.empty()) {
      res->set(http::field::access_control_allow_origin, allowed);
      res->set(http::field::vary, "Origin");
      if (preflight) {
        res->set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
        res->set(http::field::access_control_allow_headers, "Authorization, Content-Type, Accept, Last-Event-ID");
        res->set(http::field::access_control_max_age, "600");
      }
    }
    for (const auto& [name, value] : r.headers) res->set(name, value);
    res->keep_alive(keep);
    if (head_) {
      // The length the GET would have, without the body.
      res->content_length(r.body.size());
    } else {
      res->body() = r.body;
      res->prepare_payload();
    }
    Lowest().expires_after(kIdleTimeout);
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
                        if (ec || !keep) return self->Close();
                        self->Read();
                      });
  }

  // Ends our side, then reads what the client still sends until it closes
  // too (at most a few seconds): closing with unread data would reset the
  // connection, and the client could lose the answer, such as a 413 sent
  // before it finished sending the body.
  void Close() {
    beast::error_code ec;
    Lowest().socket().shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) return;
    Lowest().expires_after(kLinger);
    Drain();
  }
  void Drain() {
    stream_.async_read_some(asio::buffer(drain_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) self->Drain();
    });
  }

  Stream stream_;
  beast::flat_buffer buffer_;
  std::string method_ = "-", path_ = "-";  // of the request being answered, for the log
  bool head_ = false;
  std::array<char, 4096> drain_{};
  std::optional<http::request_parser<http::string_body>> parser_;
  Context ctx_;
  std::string localUser_;
};

template <class Protocol>
class Listener : public std::enable_shared_from_this<Listener<Protocol>> {
 public:
  using Acceptor = typename Protocol::acceptor;
  using Socket = typename Protocol::socket;
  Listener(asio::io_context& io, Acceptor acceptor, const Context& ctx)
      : io_(io), acceptor_(std::move(acceptor)), ctx_(ctx) {}
  void Accept() {
    acceptor_.async_accept(asio::make_strand(io_), [self = this->shared_from_this()](
                                                       beast::error_code ec, Socket socket) {
      if (!ec) self->Serve(std::move(socket));
      if (!self->acceptor_.is_open()) return;
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_memory ||
          ec == asio::error::no_buffer_space) {
        // Out of descriptors: the pending connection stays in the backlog,
        // so accepting again at once would spin. Wait for some to close.
        if (!self->warned_) std::fprintf(stderr, "kxlogd: cannot accept (%s); waiting\n", ec.message().c_str());
        self->warned_ = true;
        self->backoff_.expires_after(kAcceptBackoff);
        self->backoff_.async_wait([self](beast::error_code) {
          if (self->acceptor_.is_open()) self->Accept();
        });
        return;
      }
      self->warned_ = false;
      self->Accept();
    });
  }
  void Stop() {
    beast::error_code ec;
    acceptor_.close(ec);
  }

 private:
  void Serve(Socket socket) {
    if constexpr (std::is_same_v<Protocol, tcp>) {
      if (ctx_.tls != nullptr) {
        std::make_shared<Connection<TlsStream>>(TlsStream(std::move(socket), *ctx_.tls), ctx_)->Handshake();
      } else {
        std::make_shared<Connection<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), ctx_)->Read();
      }
    } else {
      // The socket file is the owner's only; the peer's account is checked
      // too, as a file mode can be changed.
      std::string user;
      if (!PeerIsOwner(socket.native_handle(), &user)) return;
      std::make_shared<Connection<LocalStream>>(LocalStream(std::move(socket)), ctx_, std::move(user))->Read();
    }
  }

  static constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
  asio::io_context& io_;
  Acceptor acceptor_;
  Context ctx_;
  asio::steady_timer backoff_{io_};
  bool warned_ = false;
};

// The viewer's files beside an installed program.
std::string InstalledViewer() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, static_cast<size_t>(n));
  dir.erase(dir.rfind('/'));
  return dir + "/" + KXLOGD_WWW_FROM_BIN;
}

int Fail(const std::string& message) {
  std::cerr << "kxlogd: " << message << "\n";
  return 1;
}

// The settings file; it holds secrets, so only its owner may read it.
bool LoadSettings(const std::string& path, Settings* out, std::string* error) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return *error = "cannot read " + path, false;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return *error = "cannot read " + path, false;
  if (!ParseSettings(text.str(), out, error)) return *error = path + ": " + *error, false;
  if (out->tokens.empty()) {
    return *error = path + " names no token (token_read, token_annotate, token_write, token_admin): "
                           "every request needs one", false;
  }
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return *error = path + " holds tokens and others may read or change it; chmod 600 it", false;
  }
  return true;
}

}  // namespace
}  // namespace kxlogd

int main(int argc, char** argv) {
  using namespace kxlogd;
  std::string config = "/etc/kestrix/kxlogd.conf";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--config" && i + 1 < argc) {
      config = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "kxlogd [--config FILE]   serves the log server over HTTP (default "
                   "/etc/kestrix/kxlogd.conf)\n";
      return 0;
    } else {
      return Fail("unknown argument " + arg + " (kxlogd --help)");
    }
  }
  if (sodium_init() < 0) return Fail("libsodium did not initialise");
  Settings settings;
  std::string error;
  if (!LoadSettings(config, &settings, &error)) return Fail(error);
  kxrt::ProjectLocation project;
  const kx::Status found = kxrt::FindActiveProject(kx::reg::Registry(), &project);
  if (!settings.project.empty()) {
    if (!found.ok()) return Fail("no active project: " + found.ToString());
    if (project.identifier != settings.project && project.name != settings.project) {
      return Fail("the project " + settings.project + " is not the active one (" +
                  project.identifier + "); the server serves the active project");
    }
  }
  // Without an active project the server's start below says why.
  std::unique_ptr<ProjectClaim> claim;
  if (found.ok()) {
    claim = ProjectClaim::Take(kxrt::DaemonSocketPath(project), &error);
    if (!claim) return Fail(error);
  }

  // Before the I/O context: streams still queued there count down when it goes.
  std::atomic<size_t> openStreams{0};
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  const auto address = asio::ip::make_address(settings.bind, ec);
  if (ec) return Fail("bind " + settings.bind + " is no IP address");
  // Tokens cross the network in every request: off this machine only
  // over TLS, unless the settings say plain HTTP may go there.
  if (settings.tlsCert.empty() && !address.is_loopback() && !settings.plainHttp) {
    return Fail("bind " + settings.bind + " is not a loopback address: serving it needs tls_cert and "
                "tls_key (or plain_http = anywhere, for a network that protects the tokens itself)");
  }
  std::optional<asio::ssl::context> tls;
  if (!settings.tlsCert.empty()) {
    tls.emplace(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    tls->use_certificate_chain_file(settings.tlsCert, ec);
    if (ec) return Fail("tls_cert " + settings.tlsCert + ": " + ec.message());
    struct stat keyStat{};
    if (::stat(settings.tlsKey.c_str(), &keyStat) == 0 && (keyStat.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      return Fail("tls_key " + settings.tlsKey + " is a private key that others may read; chmod 600 it");
    }
    tls->use_private_key_file(settings.tlsKey, asio::ssl::context::pem, ec);
    if (ec) return Fail("tls_key " + settings.tlsKey + ": " + ec.message());
  }
  const tcp::endpoint endpoint(address, settings.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("cannot listen on " + settings.bind + ":" + std::to_string(settings.port) + ": " + ec.message());

  // Before the server starts its threads: the socket is made under a
  // narrowed process-wide file mode mask.
  local::acceptor localAcceptor(io);
  if (claim && settings.localSocket) {
    const std::string why = claim->Listen(&localAcceptor);
    if (!why.empty()) {
      localAcceptor.close(ec);
      std::cerr << "kxlogd: no local socket (" << why << "); kxlog runs a server of its own beside this one\n";
    }
  }

  std::unique_ptr<LogService> service = LogService::Start(&error);
  if (!service) return Fail(error);
  StaticFiles files;
  if (!files.Load(settings.www.empty() ? InstalledViewer() : settings.www, &error)) return Fail(error);
  if (files.empty()) std::cerr << "kxlogd: no viewer files; serving the API alone\n";
  LiveTail tail(service.get());
  Api api(service.get(), TokenCheck(settings.tokens), &files, &tail);
  settings.tokens.clear();

  asio::thread_pool pool(4), heavyPool(2);
  const Context ctx{&settings, tls ? &*tls : nullptr, &api, &pool, &heavyPool, &tail, &openStreams};
  // The first line on standard output is the port, for scripts that asked for any.
  std::cout << acceptor.local_endpoint().port() << std::endl;
  auto listener = std::make_shared<Listener<tcp>>(io, std::move(acceptor), ctx);
  listener->Accept();
  std::shared_ptr<Listener<local>> localListener;
  if (localAcceptor.is_open()) {
    localListener = std::make_shared<Listener<local>>(io, std::move(localAcceptor), ctx);
    localListener->Accept();
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) {
    listener->Stop();
    if (localListener) localListener->Stop();
    io.stop();
  });
  io.run();
  pool.join();
  heavyPool.join();
  std::cerr << "kxlogd: stopped\n";
  return 0;
}
