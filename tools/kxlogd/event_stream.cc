#include "event_stream.h"

#include <chrono>

namespace kxlogd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr auto kHeartbeat = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr size_t kCatchUpPage = 1000;
// Beyond this much unsent text, or this many live entries waiting for a
// catch-up, the client is not keeping up.
constexpr size_t kMaxQueued = 16 << 20;
constexpr size_t kMaxWaiting = 200000;
// The live tail finds an entry up to a few seconds after its time (its
// look-back), so a catch-up entry dated this long before the stream opened
// or later may come live too.
constexpr DATE kLiveMargin = 10.0 / 86400.0;

}  // namespace

template <class Stream>
EventStream<Stream>::EventStream(Stream stream, StreamRequest request, std::string extraHeaders,
                         LiveTail* tail, LogService* service, asio::thread_pool* pool,
                         std::atomic<size_t>* open)
    : stream_(std::move(stream)),
      request_(std::move(request)),
      extraHeaders_(std::move(extraHeaders)),
      tail_(tail),
      service_(service),
      pool_(pool),
      open_(open),
      heartbeat_(beast::get_lowest_layer(stream_).get_executor()) {
  ++*open_;
}

template <class Stream>
EventStream<Stream>::~EventStream() { --*open_; }

template <class Stream>
void EventStream<Stream>::Start() {
  std::string head =
      "HTTP/1.1 200 OK\r\nServer: kxlogd\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
      "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nConnection: close\r\n" +
      extraHeaders_ + "\r\nretry: 2000\n\n";
  out_.push_back(std::move(head));
  // Subscribe before looking back, so nothing falls between the two.
  openedAt_ = LocalNow();
  if (request_.after) {
    catchingUp_ = true;
    // What the client had; the catch-up's own entries are told by identity.
    floor_ = request_.after;
    pageAfter_ = request_.after;
  } else {
    floor_ = Cursor{openedAt_, "", INT32_MIN};
  }
  std::weak_ptr<EventStream> weak = this->weak_from_this();
  subscription_ = tail_->Subscribe(request_.filter, [weak, exec = stream_.get_executor()](std::vector<EntryRow> rows) {
    asio::post(exec, [weak, rows = std::move(rows)]() mutable {
      if (auto self = weak.lock()) self->OnLive(std::move(rows));
    });
  });
  Write();
  Heartbeat();
  WatchPeer();
  if (catchingUp_) FetchPage();
}

template <class Stream>
void EventStream<Stream>::FetchPage() {
  EntryQuery q = request_.query;
  q.after = pageAfter_;
  q.limit = kCatchUpPage;
  fetching_ = true;
  asio::post(*pool_, [self = this->shared_from_this(), q = std::move(q)]() {
    std::vector<EntryRow> rows;
    bool more = false;
    const bool failed = !self->service_->Page(q, &rows, &more).ok();
    asio::post(self->stream_.get_executor(), [self, rows = std::move(rows), more, failed]() mutable {
      self->OnPage(std::move(rows), more, failed);
    });
  });
}

template <class Stream>
void EventStream<Stream>::OnPage(std::vector<EntryRow> rows, bool more, bool failed) {
  fetching_ = false;
  if (closed_) return;
  if (failed) return Close();  // the client resumes from the last id it got
  for (const EntryRow& r : rows) {
    if (r.key.time >= openedAt_ - kLiveMargin) sentByCatchUp_.insert({r.key.logbook, r.key.id});
    Emit(r);
  }
  if (!rows.empty()) pageAfter_ = rows.back().key;
  if (more && !rows.empty()) {
    // The next page once this one is on its way: memory stays at a page.
    if (!writing_ && out_.empty()) FetchPage();
    return;
  }
  // The floor stays where the client resumed: raised to the catch-up's
  // last entry, one dated in the future would hold back every live entry
  // until the clock reached it.
  catchingUp_ = false;
  std::vector<EntryRow> waiting = std::move(waiting_);
  waiting_.clear();
  OnLive(std::move(waiting));
}

template <class Stream>
void EventStream<Stream>::OnLive(std::vector<EntryRow> rows) {
  if (closed_) return;
  if (catchingUp_) {
    for (EntryRow& r : rows) waiting_.push_back(std::move(r));
    if (waiting_.size() > kMaxWaiting) Close();
    return;
  }
  for (const EntryRow& r : rows) {
    if (floor_ && CompareEntries(r.key, *floor_) <= 0) continue;
    if (sentByCatchUp_.erase({r.key.logbook, r.key.id}) > 0) continue;
    Emit(r);
  }
}

template <class Stream>
void EventStream<Stream>::Emit(const EntryRow& row) {
  if (request_.query.language != 1033 && !row.reference.empty()) {
    EntryRow localized = row;
    service_->Localize(&localized, request_.query.language);
    out_.push_back(EntryEvent(localized));
  } else {
    out_.push_back(EntryEvent(row));
  }
  queued_ += out_.back().size();
  if (queued_ > kMaxQueued) return Close();
  Write();
}

template <class Stream>
void EventStream<Stream>::Write() {
  if (writing_ || closed_ || out_.empty()) return;
  writing_ = true;
  beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
  asio::async_write(stream_, asio::buffer(out_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
    self->writing_ = false;
    if (ec) return self->Close();
    self->queued_ -= std::min(self->queued_, self->out_.front().size());
    self->out_.pop_front();
    if (self->out_.empty()) {
      beast::get_lowest_layer(self->stream_).expires_never();
      if (self->catchingUp_ && !self->fetching_) {
        // A page went out whole: the next one.
        self->FetchPage();
        return;
      }
    }
    self->Write();
  });
}

template <class Stream>
void EventStream<Stream>::Heartbeat() {
  heartbeat_.expires_after(kHeartbeat);
  heartbeat_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (ec || self->closed_) return;
    self->out_.push_back(": ping\n\n");
    self->Write();
    self->Heartbeat();
  });
}

// The client sends nothing on a stream; a read that ends means it left.
template <class Stream>
void EventStream<Stream>::WatchPeer() {
  stream_.async_read_some(asio::buffer(peerBuffer_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return self->Close();
    self->WatchPeer();
  });
}

template <class Stream>
void EventStream<Stream>::Close() {
  if (closed_) return;
  closed_ = true;
  tail_->Unsubscribe(subscription_);
  heartbeat_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(stream_).socket().close(ec);
}

template class EventStream<beast::tcp_stream>;
template class EventStream<TlsStream>;

}  // namespace kxlogd
