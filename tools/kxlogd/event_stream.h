// One open live tail (GET /v1/entries/stream): Server-Sent Events over the
// connection the request came on. A stream that resumes after a cursor
// first pages through what it missed, a page at a time as the client takes
// them, while the live entries that arrive meanwhile wait; then it goes
// live. A client that does not keep up is dropped rather than buffered
// without end: it resumes with the last id it saw.
#pragma once

// Boost 1.74 uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <deque>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api.h"
#include "live_tail.h"

namespace kxlogd {

// HTTPS connections.
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Stream: boost::beast::tcp_stream or TlsStream (instantiated for both).
template <class Stream>
class EventStream : public std::enable_shared_from_this<EventStream<Stream>> {
 public:
  EventStream(Stream stream, StreamRequest request, std::string extraHeaders,
              LiveTail* tail, LogService* service, boost::asio::thread_pool* pool,
              std::atomic<size_t>* open);
  ~EventStream();
  void Start();

 private:
  void OnLive(std::vector<EntryRow> rows);  // on the stream's executor
  void Emit(const EntryRow& row);
  void FetchPage();                         // catch-up, on the pool
  void OnPage(std::vector<EntryRow> rows, bool more, bool failed);
  void Write();
  void Heartbeat();
  void WatchPeer();
  void Close();

  Stream stream_;
  StreamRequest request_;
  std::string extraHeaders_;
  LiveTail* tail_;
  LogService* service_;
  boost::asio::thread_pool* pool_;
  std::atomic<size_t>* open_;
  boost::asio::steady_timer heartbeat_;
  std::array<char, 256> peerBuffer_{};

  uint64_t subscription_ = 0;
  bool closed_ = false, writing_ = false, catchingUp_ = false, fetching_ = false;
  // Live entries at or before it are older than a new stream, or were the
  // resumed stream's client's already.
  std::optional<Cursor> floor_;
  std::optional<Cursor> pageAfter_;
  // A resumed stream: entries the catch-up sent that the live tail may
  // bring again (dated from shortly before the stream opened on, future
  // ones too), by logbook and ID. Everything else live is new to it.
  DATE openedAt_ = 0;
  std::set<std::pair<std::string, int32_t>> sentByCatchUp_;
  std::vector<EntryRow> waiting_;  // live entries that arrived during the catch-up
  std::deque<std::string> out_;
  size_t queued_ = 0;
};

}  // namespace kxlogd
