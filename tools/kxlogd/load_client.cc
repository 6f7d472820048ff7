// The clients of the kxlogd load test: 16 writers post batches of entries,
// each with a text of its own ("w<writer>-<n>"), and 4 readers page through
// GET /v1/entries by the cursor, for a given time. Then one walk over every
// entry checks that each acknowledged entry (201) is stored exactly once and
// nothing else is. Prints entries per second and the POST latencies.
// Before the load, two checks on the quiet daemon: a walk by the cursor
// through KX_WALK_ENTRIES (default 100,000) entries while 100 new ones
// arrive a second and the logbook is paged out, which must give each entry
// once and in order; and 200 open live tails, beside which another request
// must still be answered.
//
//   kxlogd_load PORT TOKEN SECONDS
// Exit status 0 when every answer was the expected one and the walk agrees.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "http_test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using kxlogd_test::HttpClient;
using kxlogd_test::NextCursor;

constexpr int kWriters = 16, kReaders = 4, kBatch = 100;

// Every "text" member of a page, in order. The texts the test writes hold
// nothing JSON escapes.
void TextsOf(const std::string& page, std::vector<std::string>* out) {
  const std::string key = "\"text\":\"";
  for (size_t at = page.find(key); at != std::string::npos; at = page.find(key, at)) {
    at += key.size();
    const size_t end = page.find('"', at);
    out->push_back(page.substr(at, end - at));
    at = end;
  }
}

struct Writer {
  std::vector<std::string> acknowledged;
  std::vector<double> latencyMs;
  std::map<int, size_t> unexpected;  // status (0: no answer) -> count
};

struct Reader {
  size_t pages = 0, rows = 0;
  std::map<int, size_t> unexpected;
};

std::string PageTarget(size_t limit, const std::string& cursor) {
  std::string t = "/v1/entries?limit=" + std::to_string(limit);
  if (!cursor.empty()) t += "&cursor=" + cursor;
  return t;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The walk: entries "p<n>" posted in order, then read back page by page
// while a writer adds "a<n>" at 100 a second and a new logbook starts
// halfway. Returns the failures.
int WalkCheck(unsigned short port, const std::string& token, size_t count) {
  HttpClient client(port, token);
  std::string answer;
  for (size_t n = 0; n < count;) {
    std::string body = "[";
    for (size_t i = 0; i < 1000 && n < count; ++i, ++n) {
      body += (i ? "," : "");
      body += R"({"category":1001,"event":1001,"text":"p)" + std::to_string(n) + "\"}";
    }
    body += "]";
    if (client.Post("/v1/entries", body, &answer) != 201) {
      std::printf("FAIL: walk: posting answered %s\n", answer.c_str());
      return 1;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> writerFailures{0};
  std::thread writer([&] {
    HttpClient w(port, token);
    std::string a;
    for (int n = 0; !stop; n += 10) {
      std::string body = "[";
      for (int i = 0; i < 10; ++i) body += std::string(i ? "," : "") + R"({"category":1001,"event":1001,"text":"a)" + std::to_string(n + i) + "\"}";
      body += "]";
      if (w.Post("/v1/entries", body, &a) != 201) ++writerFailures;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::string> texts;
  std::string cursor;
  size_t pages = 0;
  bool pagedOut = false;
  int failures = 0;
  do {
    const size_t before = texts.size();
    if (client.Get(PageTarget(1000, cursor), &answer) != 200) {
      std::printf("FAIL: walk: page %zu answered %s\n", pages, answer.c_str());
      ++failures;
      break;
    }
    TextsOf(answer, &texts);
    cursor = NextCursor(answer);
    ++pages;
    if (!pagedOut && texts.size() >= count / 2 && texts.size() > before) {
      pagedOut = true;
      if (client.Post("/v1/logbooks", R"({"name":"walk-second-half"})", &answer) != 201) {
        std::printf("FAIL: walk: the page-out answered %s\n", answer.c_str());
        ++failures;
      }
    }
  } while (!cursor.empty() && pages < count);
  stop = true;
  writer.join();
  std::unordered_map<std::string, int> seen;
  long last = -1;
  size_t posted = 0, arrivals = 0, twice = 0, disorder = 0;
  for (const std::string& t : texts) {
    if (++seen[t] > 1) ++twice;
    if (t[0] == 'p') {
      ++posted;
      const long n = std::atol(t.c_str() + 1);
      if (n <= last) ++disorder;
      last = n;
    } else {
      ++arrivals;
    }
  }
  if (posted != count || twice || disorder || writerFailures) {
    std::printf("FAIL: walk: %zu of %zu entries, %zu twice, %zu out of order, %d failed arrivals\n", posted,
                count, twice, disorder, writerFailures.load());
    ++failures;
  }
  std::printf("walk: %zu entries in %zu pages, each once and in order, with %zu arrivals and a page-out on the way\n",
              posted, pages, arrivals);
  return failures;
}

// 200 live tails open at once, then one more request. Returns the failures.
int StreamsCheck(unsigned short port, const std::string& token) {
  namespace asio = boost::asio;
  constexpr int kStreams = 200;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> streams;
  const std::string request = "GET /v1/entries/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              token + "\r\n\r\n";
  for (int i = 0; i < kStreams; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    s->connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) asio::write(*s, asio::buffer(request), ec);
    std::string head;
    if (!ec) asio::read_until(*s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec || head.compare(0, 12, "HTTP/1.1 200") != 0) {
      std::printf("FAIL: stream %d did not open: %s\n", i, ec ? ec.message().c_str() : head.substr(0, 40).c_str());
      return 1;
    }
    streams.push_back(std::move(s));
  }
  HttpClient client(port, token);
  std::string answer;
  const Clock::time_point sent = Clock::now();
  const int status = client.Get("/v1/logbooks", &answer);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  std::printf("streams: %d open; GET /v1/logbooks beside them answered %d in %.1f ms\n", kStreams, status, ms);
  return status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kxlogd_load PORT TOKEN SECONDS\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const std::string token = argv[2];
  const int seconds = std::atoi(argv[3]);

  const char* walkEnv = std::getenv("KX_WALK_ENTRIES");
  const size_t walkCount = walkEnv && *walkEnv ? std::strtoul(walkEnv, nullptr, 10) : 100000;
  int checkFailures = WalkCheck(port, token, walkCount);
  checkFailures += StreamsCheck(port, token);

  std::vector<Writer> writers(kWriters);
  std::vector<Reader> readers(kReaders);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const Clock::time_point begin = Clock::now();
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      HttpClient client(port, token);
      Writer& me = writers[static_cast<size_t>(w)];
      std::string answer;
      std::vector<std::string> texts;
      for (int n = 0; !stop; ) {
        texts.clear();
        std::string body = "[";
        for (int i = 0; i < kBatch; ++i, ++n) {
          texts.push_back("w" + std::to_string(w) + "-" + std::to_string(n));
          body += (i ? "," : "");
          body += R"({"category":1001,"event":1001,"text":")" + texts.back() + "\"}";
        }
        body += "]";
        const Clock::time_point sent = Clock::now();
        const int status = client.Post("/v1/entries", body, &answer);
        me.latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (status == 201 && answer == R"({"dropped":0,"stored":100})") {
          me.acknowledged.insert(me.acknowledged.end(), texts.begin(), texts.end());
        } else {
          ++me.unexpected[status];
          if (me.unexpected[status] == 1) {
            std::fprintf(stderr, "writer %d: %d %s\n", w, status, answer.c_str());
          }
        }
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      HttpClient client(port, token);
      Reader& me = readers[static_cast<size_t>(r)];
      std::string answer, cursor;
      std::vector<std::string> texts;
      while (!stop) {
        const int status = client.Get(PageTarget(1000, cursor), &answer);
        if (status != 200) {
          if (++me.unexpected[status] == 1) std::fprintf(stderr, "reader %d: %d %s\n", r, status, answer.c_str());
          cursor.clear();
          continue;
        }
        texts.clear();
        TextsOf(answer, &texts);
        ++me.pages;
        me.rows += texts.size();
        // At the end, from the start again.
        cursor = NextCursor(answer);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

  int failures = checkFailures;
  size_t acknowledged = 0, posts = 0, pages = 0, pageRows = 0;
  std::vector<double> latencies;
  for (const Writer& w : writers) {
    acknowledged += w.acknowledged.size();
    posts += w.latencyMs.size();
    latencies.insert(latencies.end(), w.latencyMs.begin(), w.latencyMs.end());
    for (const auto& [status, count] : w.unexpected) {
      std::printf("FAIL: %zu POSTs answered %d\n", count, status);
      ++failures;
    }
  }
  for (const Reader& r : readers) {
    pages += r.pages;
    pageRows += r.rows;
    for (const auto& [status, count] : r.unexpected) {
      std::printf("FAIL: %zu GETs answered %d\n", count, status);
      ++failures;
    }
  }

  // The walk: every entry once, by the cursor, in pages of the largest size.
  const Clock::time_point walkBegin = Clock::now();
  std::unordered_map<std::string, int> seen;
  seen.reserve(acknowledged + acknowledged / 4);
  {
    HttpClient client(port, token);
    std::string answer, cursor;
    std::vector<std::string> texts;
    do {
      const int status = client.Get(PageTarget(10000, cursor), &answer);
      if (status != 200) {
        std::printf("FAIL: the walk got %d %s\n", status, answer.c_str());
        return 1;
      }
      texts.clear();
      TextsOf(answer, &texts);
      for (std::string& t : texts) ++seen[std::move(t)];
      cursor = NextCursor(answer);
    } while (!cursor.empty());
  }
  const double walkSeconds = std::chrono::duration<double>(Clock::now() - walkBegin).count();
  size_t lost = 0, twice = 0, unacknowledged = 0;
  for (const Writer& w : writers) {
    for (const std::string& t : w.acknowledged) {
      auto it = seen.find(t);
      if (it == seen.end()) {
        if (++lost <= 5) std::printf("lost: %s\n", t.c_str());
        continue;
      }
      if (it->second > 1 && ++twice <= 5) std::printf("stored %d times: %s\n", it->second, t.c_str());
      it->second = 0;  // accounted for
    }
  }
  for (const auto& [text, count] : seen) {
    // Only the writers' texts: the checks before the load wrote others.
    if (count > 0 && text[0] == 'w' && ++unacknowledged <= 5) std::printf("stored, never acknowledged: %s\n", text.c_str());
  }
  if (lost || twice || unacknowledged) {
    std::printf("FAIL: %zu acknowledged entries lost, %zu stored more than once, %zu stored unacknowledged\n",
                lost, twice, unacknowledged);
    ++failures;
  }

  std::printf("load: %d writers (batches of %d), %d readers, %.1f s\n", kWriters, kBatch, kReaders, elapsed);
  std::printf("load: %zu entries acknowledged in %zu POSTs: %.0f entries/s\n", acknowledged, posts,
              static_cast<double>(acknowledged) / elapsed);
  std::printf("load: POST latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", Percentile(latencies, 0.5),
              Percentile(latencies, 0.99), Percentile(latencies, 1.0));
  std::printf("load: readers %zu pages, %zu rows (%.0f rows/s)\n", pages, pageRows,
              static_cast<double>(pageRows) / elapsed);
  std::printf("load: walk of %zu entries in %.1f s; each acknowledged entry stored once: %s\n", seen.size(),
              walkSeconds, lost || twice || unacknowledged ? "no" : "yes");
  return failures ? 1 : 0;
}
