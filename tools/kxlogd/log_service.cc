/*
 * Hosts the log server's interfaces for the daemon and turns their calls into Outcome answers with
 * HTTP statuses. Start queries every interface once, and the other methods then call through them.
 * Log resolves catalogue names to numbers, stores the entries in runs through LogRun, then counts
 * how many the catalogue lets through. Query is the one read path: it advises a result sink on the
 * server's connection point, calls GetLogData2 and waits for the rows. Page, Entry, Recent and
 * Histogram build on Query, and Name fills in display names from a cache of category and event
 * names shared across threads under namesMu_.
 */
#include "log_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <set>

#include "batch_input.h"
#include "variant_arrays.h"
#include "commands.h"
#include "kx/bstr.h"
#include "log_data_sink.h"
#include "kx/utf.h"

namespace kxlogd {
namespace {


// A row of GetLogData2 as the daemon keeps it.
EntryRow ToEntryRow(const kxlog::LogDataRow& in) {
  EntryRow r;
  // The key is built in the order time, logbook, id, so CompareEntries orders rows by time first.
  r.key = {in.date, kx::BstrToUtf8(in.logbook), in.id};
  r.category = in.category;
  r.event = in.event;
  r.user = kx::BstrToUtf8(in.user);
  r.text = kx::BstrToUtf8(in.text);
  r.param1 = kx::BstrToUtf8(in.param1);
  r.param2 = in.param2;
  r.hasNotes = in.hasNotes;
  // The machine is read only when the argument holds a BSTR; otherwise it stays empty.
  if (in.arg && in.arg->vt == VT_BSTR) r.machine = kx::BstrToUtf8(in.arg->bstrVal);
  return r;
}
using ResultSink = kxlog::LogDataSink<EntryRow>;

// Each Query takes the next number atomically, so concurrent queries never share a transaction id.
// The same number is given to the sink and to GetLogData2.
std::atomic<LONG> g_transaction{1};

using kxlog::BatchArgument;
using kxlog::MakeArray;
using kxlog::StringArray;
using kxlog::OwnedVariant;

// Store failures are the server's failure codes; S_FALSE is a refusal of
// the input.
Outcome FromResult(HRESULT hr, const std::string& what) {
  // Callers also pass success codes other than S_OK here; only S_FALSE maps to 400, and everything
  // else maps to 503.
  if (hr == S_FALSE) return Outcome::Error(400, what + ": the server refused it", "", hr);
  return Outcome::Error(503, what + ": the store did not answer", "", hr);
}

bool SameName(const std::string& a, const std::string& b) {
  // Time and id are zero on both sides, so only the logbook parts are compared. Names of different
  // lengths never match, even if the comparison alone would call them equal.
  return a.size() == b.size() && CompareEntries({0, a, 0}, {0, b, 0}) == 0;
}

// DATE counts days, so one second is 1/86400 of a day and one millisecond is 1/86400000.
constexpr DATE kSecond = 1.0 / 86400.0;
constexpr DATE kMilli = kSecond / 1000.0;

}  // namespace


// An empty list or string, or a bound of 0, lets every row through. Both bounds are inclusive.
// User and machine must match whole, ignoring case, while text only has to be contained, ignoring
// letter case.
bool EntryFilter::Matches(const EntryRow& r) const {
  auto has = [](const auto& list, const auto& v) {
    return list.empty() || std::find(list.begin(), list.end(), v) != list.end();
  };
  if (!logbooks.empty() &&
      std::none_of(logbooks.begin(), logbooks.end(), [&](const std::string& n) { return SameName(n, r.key.logbook); })) {
    return false;
  }
  return (from == 0 || r.key.time >= from) && (to == 0 || r.key.time <= to) &&
         has(categories, r.category) && has(events, r.event) &&
         (user.empty() || kx::EqualsIgnoreCase(user, r.user)) &&
         (machine.empty() || kx::EqualsIgnoreCase(machine, r.machine)) &&
         (text.empty() || kx::ContainsIgnoreLetterCase(r.text, text));
}

// The interfaces are queried in order, and the first failure skips the remaining queries because
// hr carries it to the check at the end.
std::unique_ptr<LogService> LogService::Start(std::string* error) {
  std::unique_ptr<LogService> s(new LogService);
  s->server_ = kxlog::RunningLogServer::Start(error);
  if (!s->server_) return nullptr;
  s->client_ = std::make_unique<kxlog::KernelClient>(kxlog::KernelClient::kForEntries);
  kx::ComPtr<IConnectionPointContainer> container;
  HRESULT hr = s->server_->Query(IID_IKXLogging, &s->logging_);
  if (SUCCEEDED(hr)) hr = s->server_->Query(IID_IKXLogConfig, &s->config_);
  if (SUCCEEDED(hr)) hr = s->server_->Query(IID_IKXHistoricalLogs2, &s->logs_);
  if (SUCCEEDED(hr)) hr = s->server_->Query(IID_IConnectionPointContainer, &container);
  // events_ is the connection point that Query advises its sinks on.
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(IID_IKXLogEvents, s->events_.Put());
  if (SUCCEEDED(hr)) hr = s->server_->Query(IID_IKXHistoricalLogNotes, &s->notes_);
  std::string textError;
  // The text server is optional: its error is not checked, and a null texts_ only makes Name leave
  // references as stored.
  s->texts_ = kxlog::OpenTextServer(&textError);
  if (SUCCEEDED(hr)) hr = s->server_->Query(IID_IKXLogNoteHistory, &s->noteHistory_);
  if (SUCCEEDED(hr)) hr = s->server_->Query(IID_IKXLogSealChain, &s->sealChain_);
  if (FAILED(hr)) {
    *error = "cannot reach the log server's interfaces (" + kxlog::HexResult(hr) + ")";
    return nullptr;
  }
  return s;
}

// The interfaces and the note clients are released before client_, and client_ before server_, so
// none of these outlives the server it came from.
LogService::~LogService() {
  texts_.Reset();
  noteHistory_.Reset();
  notes_.Reset();
  noters_.clear();
  events_.Reset();
  logs_.Reset();
  config_.Reset();
  logging_.Reset();
  client_.reset();
  server_.reset();
}

// Entries [begin, end) through the server's Log as written by user on
// machine: the single form with the pair (user, machine) for one, the batch
// form with both for several.
HRESULT LogService::LogRun(const std::vector<EntryInput>& entries, const std::vector<LONG>& cats,
                           const std::vector<LONG>& events, size_t begin, size_t end,
                           const std::string& user, const std::string& machine) {
  const ULONG cookie = client_->cookie();
  const size_t n = end - begin;
  // A single entry uses the scalar form. The (user, machine) string array is passed only when user
  // is non-empty; otherwise the argument is null.
  if (n == 1) {
    const EntryInput& e = entries[begin];
    kx::BStr text(e.text), param1(e.param1);
    OwnedVariant who;
    if (!user.empty()) {
      who.get()->vt = VT_ARRAY | VT_BSTR;
      who.get()->parray = StringArray({user, machine});
    }
    return logging_->Log(cookie, cats[begin], events[begin], e.time, text.get(), param1.get(),
                         e.param2, user.empty() ? nullptr : who.get());
  }
  // The batch form uses eight slots: slots 0 to 5 hold n-long arrays of categories, events, times,
  // texts, param1 and param2, while slots 6 and 7 hold user and machine. The scalar parameters are
  // then zero or null. For example, begin 2 and end 5 give arrays of entries 2, 3 and 4.
  BatchArgument arg(8);
  arg.PutArray(0, VT_I4, MakeArray<LONG>(VT_I4, n, [&](LONG* o) { std::copy(cats.begin() + begin, cats.begin() + end, o); }));
  arg.PutArray(1, VT_I4, MakeArray<LONG>(VT_I4, n, [&](LONG* o) { std::copy(events.begin() + begin, events.begin() + end, o); }));
  arg.PutArray(2, VT_DATE, MakeArray<DATE>(VT_DATE, n, [&](DATE* o) {
                 for (size_t i = 0; i < n; ++i) o[i] = entries[begin + i].time;
               }));
  arg.PutArray(3, VT_BSTR, MakeArray<BSTR>(VT_BSTR, n, [&](BSTR* o) {
                 // Detach hands each BSTR to the array, which then owns it.
                 for (size_t i = 0; i < n; ++i) o[i] = kx::BStr(entries[begin + i].text).Detach();
               }));
  arg.PutArray(4, VT_BSTR, MakeArray<BSTR>(VT_BSTR, n, [&](BSTR* o) {
                 for (size_t i = 0; i < n; ++i) o[i] = kx::BStr(entries[begin + i].param1).Detach();
               }));
  arg.PutArray(5, VT_I4, MakeArray<LONG>(VT_I4, n, [&](LONG* o) {
                 for (size_t i = 0; i < n; ++i) o[i] = entries[begin + i].param2;
               }));
  arg.PutText(6, user);
  arg.PutText(7, machine);
  return logging_->Log(cookie, 0, 0, 0, nullptr, nullptr, 0, arg.get());
}

Outcome LogService::Log(const std::vector<EntryInput>& entries, const std::string& user,
                        const std::string& machine, size_t* stored) {
  const ULONG cookie = client_->cookie();
  std::vector<LONG> cats(entries.size()), events(entries.size());
  // Every entry is resolved before anything is stored, so one unknown name rejects the whole batch
  // and writes nothing. In a batch, the field names the entry, as in "[3].category".
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string prefix = entries.size() > 1 ? "[" + std::to_string(i) + "]." : "";
    // A catalogue that cannot be read (a store out of reach, no descriptor
    // left) says nothing of the name: the client may try again.
    HRESULT failed = S_OK;
    // CategoryOf and EventOf report a failed read through `failed`, which separates "cannot read
    // the catalogue" (503, worth retrying) from "no such name" (400).
    auto cat = kxlog::CategoryOf(config_.get(), entries[i].category, &failed);
    if (!cat && FAILED(failed)) return Outcome::Error(503, "the catalogue cannot be read", "", failed);
    if (!cat) return Outcome::Error(400, "no such category", prefix + "category");
    auto event = kxlog::EventOf(config_.get(), *cat, entries[i].event, &failed);
    if (!event && FAILED(failed)) return Outcome::Error(503, "the catalogue cannot be read", "", failed);
    if (!event) return Outcome::Error(400, "no such event in the category", prefix + "event");
    cats[i] = *cat;
    events[i] = *event;
  }
  auto machineOf = [&](size_t i) -> const std::string& {
    return entries[i].machine.empty() ? machine : entries[i].machine;
  };
  HRESULT hr = S_OK;
  // Only adjacent entries with the same machine form a run. Machines A, A, B, A give three calls:
  // [0,2), [2,3) and [3,4).
  for (size_t begin = 0; begin < entries.size();) {
    size_t end = begin + 1;
    while (end < entries.size() && machineOf(end) == machineOf(begin)) ++end;
    const HRESULT run = LogRun(entries, cats, events, begin, end, user, machineOf(begin));
    // A failure always replaces hr, and any other result replaces only S_OK. hr therefore ends as
    // the last failure, or else the first non-S_OK success code, or else S_OK.
    if (FAILED(run) || hr == S_OK) hr = run;
    begin = end;
  }
  if (FAILED(hr)) {
    // The server's message sink has the cause; a batch keeps what it stored.
    return Outcome::Error(503, entries.size() > 1 ? "Log: not every entry of the batch was stored "
                                                    "(the others were)"
                                                  : "Log: the entry was not stored",
                          "", hr);
  }
  if (hr != S_OK) return FromResult(hr, "Log");
  // The server stores only what the catalogue enables, and answers S_OK
  // either way.
  std::map<std::pair<LONG, LONG>, bool> enabled;
  *stored = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto [it, added] = enabled.try_emplace({cats[i], events[i]}, false);
    if (added) {
      auto on = [&](LONG count, LONG* ev) {
        VARIANT_BOOL* flags = nullptr;
        LONG k = 0;
        // A pair counts as enabled only on S_OK with at least one flag and a non-zero first flag.
        // The flag array is freed in every case.
        const bool yes = logging_->LogState(cookie, cats[i], count, ev, &flags, &k) == S_OK &&
                         k >= 1 && flags[0] != 0;
        CoTaskMemFree(flags);
        return yes;
      };
      it->second = on(0, nullptr) && on(1, &events[i]);
    }
    if (it->second) ++*stored;
  }
  return Outcome::Ok(201);
}

Outcome LogService::Query(const std::string& logbook, const std::vector<LONG>& cats,
                          const std::vector<LONG>& events, const std::string& user,
                          const std::string& machine, DATE from, DATE to,
                          std::vector<EntryRow>* rows) {
  const LONG tx = g_transaction++;
  auto sink = kx::ComPtr<ResultSink>::Attach(new ResultSink(tx, ToEntryRow));
  DWORD cookie = 0;
  // The sink is advised before GetLogData2 so that rows sent while the call runs are received. It
  // is unadvised after the wait, whatever the outcome.
  HRESULT hr = events_->Advise(sink.get(), &cookie);
  if (FAILED(hr)) return Outcome::Error(503, "cannot receive query results", "", hr);
  kx::BStr name(logbook), u(user), m(machine);
  hr = logs_->GetLogData2(cookie, tx, static_cast<LONG>(cats.size()),
                          const_cast<LONG*>(cats.data()), static_cast<LONG>(events.size()),
                          const_cast<LONG*>(events.data()), 1033, name.get(), u.get(), m.get(),
                          from, to);
  bool readFailed = false;
  // The wait happens only after S_OK and lasts at most 120 seconds. The checks below report a call
  // failure first, then a timeout, then a logbook that could not be read.
  const bool got = hr == S_OK && sink->Wait(rows, std::chrono::seconds(120), &readFailed);
  events_->Unadvise(cookie);
  if (hr != S_OK) return FromResult(hr, "GetLogData2");
  if (!got) return Outcome::Error(503, "the query gave no result in time");
  if (readFailed) {
    return Outcome::Error(500, "a logbook could not be read (damaged, or its store unreachable); "
                               "the server's log says which");
  }
  return Outcome::Ok();
}

Outcome LogService::Resolve(const EntryQuery& q, std::vector<LONG>* cats, std::vector<LONG>* events) {
  for (const std::string& c : q.categories) {
    auto id = kxlog::CategoryOf(config_.get(), c);
    if (!id) return Outcome::Error(400, "no category \"" + c + "\"", "category");
    cats->push_back(*id);
  }
  for (const std::string& e : q.events) {
    // Each event name is looked up in the first resolved category.
    auto id = kxlog::EventOf(config_.get(), (*cats)[0], e);
    if (!id) return Outcome::Error(400, "no event \"" + e + "\" in the category", "event");
    events->push_back(*id);
  }
  return Outcome::Ok();
}

void LogService::Name(EntryRow* row, uint32_t language) {
  // Text starting with '$' is treated as a reference only when a text server is open. On success,
  // the stored text moves to reference; on failure, the text stays as stored.
  if (!row->text.empty() && row->text[0] == '$' && texts_) {
    kx::BStr ref(row->text), resolved;
    if (texts_->ResolveText(language, ref.get(), 0, resolved.Put()) == S_OK) {
      row->reference = std::move(row->text);
      row->text = resolved.Utf8();
    }
  }
  // The lock is not held during the server call, so two threads may look up the same pair and both
  // store the same name. A failed lookup returns empty and is not cached, so it is asked again
  // next time.
  auto look = [&](LONG cat, LONG event) {
    {
      std::lock_guard<std::mutex> lock(namesMu_);
      auto it = names_.find({cat, event});
      if (it != names_.end()) return it->second;
    }
    kx::BStr name;
    LONG nameId = 0;
    const HRESULT hr = event < 0 ? config_->CatID2Name(cat, name.Put(), &nameId)
                                 : config_->Event2Name(cat, event, name.Put(), &nameId);
    if (hr != S_OK) return std::string();
    std::lock_guard<std::mutex> lock(namesMu_);
    return names_[{cat, event}] = name.Utf8();
  };
  // The key (category, -1) stands for the category's own name, and -1 selects CatID2Name.
  row->categoryName = look(row->category, -1);
  row->eventName = look(row->category, row->event);
}

Outcome LogService::Logbooks(std::vector<LogbookInfo>* out) {
  out->clear();
  BSTR* names = nullptr;
  LONG n = 0;
  HRESULT hr = logs_->EnumLogFiles(&names, &n);
  if (FAILED(hr)) return FromResult(hr, "EnumLogFiles");
  for (LONG i = 0; i < n; ++i) {
    LogbookInfo info;
    info.name = kx::BstrToUtf8(names[i]);
    // The result of LogFileInfo is not checked; first and last stay 0 when it fails, and Page
    // skips zeros.
    logs_->LogFileInfo(names[i], &info.first, &info.last);
    SysFreeString(names[i]);
    out->push_back(std::move(info));
  }
  CoTaskMemFree(names);
  kx::BStr current;
  if (logs_->GetCurrentLogFile(current.Put()) == S_OK) {
    // current is set by exact string equality with the server's current logbook.
    for (LogbookInfo& info : *out) info.current = info.name == current.Utf8();
  }
  return Outcome::Ok();
}

Outcome LogService::Page(const EntryQuery& q, std::vector<EntryRow>* rows, bool* more) {
  rows->clear();
  *more = false;
  std::vector<LONG> cats, events;
  if (Outcome o = Resolve(q, &cats, &events); !o.ok()) return o;
  // The range to walk: the query's, closed by the logbooks' own ranges.
  std::vector<LogbookInfo> books;
  if (Outcome o = Logbooks(&books); !o.ok()) return o;
  DATE first = 0, last = 0;
  for (const LogbookInfo& b : books) {
    if (!q.logbooks.empty() &&
        std::none_of(q.logbooks.begin(), q.logbooks.end(),
                     [&](const std::string& n) { return SameName(n, b.name); })) {
      continue;
    }
    // Zero means an unknown end, so it is skipped. first becomes the earliest start and last the
    // latest end among the selected logbooks.
    if (b.first != 0 && (first == 0 || b.first < first)) first = b.first;
    if (b.last != 0 && b.last > last) last = b.last;
  }
  // If no selected logbook has a known range, the page is empty and *more stays false.
  if (first == 0 || last == 0) return Outcome::Ok();
  DATE lo = q.from != 0 ? std::max(q.from, first) : first;
  // Without an upper bound the walk goes on to the clock: the current
  // logbook's range is the one this process noted, and another process of
  // the project may have written after it.
  const DATE open = std::max(last, LocalNow() + kSecond);
  const DATE hi = q.to != 0 ? std::min(q.to, open) : open;
  // A cursor moves the lower bound up to its time. Rows at that same time are removed later by the
  // CompareEntries check.
  if (q.after && q.after->time > lo) lo = q.after->time;
  if (lo > hi) return Outcome::Ok();

  // Windows of time, each one bounded query; a window grows while it holds
  // few rows and shrinks after one that held many, so no query reads much
  // more than a page unless that many entries share a millisecond.
  const std::vector<std::string> targets = q.logbooks.empty() ? std::vector<std::string>{""} : q.logbooks;
  // Windows start one second wide. An empty logbook list becomes one target, "", which Query reads
  // as every logbook.
  DATE width = kSecond;
  DATE start = lo;
  while (true) {
    const DATE end = std::min(start + width, hi);
    const bool lastWindow = end >= hi;
    size_t inWindow = 0;
    for (const std::string& target : targets) {
      std::vector<EntryRow> got;
      if (Outcome o = Query(target, cats, events, q.user, q.machine, start, end, &got); !o.ok()) return o;
      for (EntryRow& r : got) {
        const DATE t = r.key.time;
        // Windows are half-open [start, end) except the last, which is closed, so a row on a
        // boundary is counted in exactly one window.
        if (t < start || (lastWindow ? t > end : t >= end)) continue;  // the server widens the range
        if (q.after && CompareEntries(r.key, *q.after) <= 0) continue;
        if (!q.text.empty()) {
          // The text filter reads the text as readers see it: a reference resolved.
          Name(&r, q.language);
          if (!kx::ContainsIgnoreLetterCase(r.text, q.text)) continue;
        }
        ++inWindow;
        rows->push_back(std::move(r));
      }
    }
    // Rows pile up across windows until a page's worth or the end of the range. All of them are
    // sorted, then trimmed to q.limit; *more is set when rows were cut or windows remain.
    if (rows->size() >= q.limit || lastWindow) {
      std::sort(rows->begin(), rows->end(),
                [](const EntryRow& a, const EntryRow& b) { return CompareEntries(a.key, b.key) < 0; });
      *more = rows->size() > q.limit || !lastWindow;
      if (rows->size() > q.limit) rows->resize(q.limit);
      // Without a text filter only the rows of the page are named.
      if (q.text.empty()) {
        for (EntryRow& r : *rows) Name(&r, q.language);
      }
      break;
    }
    // The width adapts to what the window held. With limit 100, more than 400 rows divide the
    // width by 4, down to 1 ms; fewer than 26 multiply it by 4, so 1 s becomes 4 s, then 16 s.
    if (inWindow > 4 * q.limit) {
      width = std::max(width / 4, kMilli);
    } else if (inWindow < q.limit / 4 + 1) {
      width *= 4;
    }
    start = end;
  }
  return Outcome::Ok();
}

Outcome LogService::Entry(const Cursor& c, EntryRow* row) {
  std::vector<EntryRow> got;
  // The query covers only the cursor's instant, but the server may return more. Id, time and
  // logbook name must all match.
  if (Outcome o = Query(c.logbook, {}, {}, "", "", c.time, c.time, &got); !o.ok()) return o;
  for (EntryRow& r : got) {
    if (r.key.id == c.id && r.key.time == c.time && SameName(r.key.logbook, c.logbook)) {
      *row = std::move(r);
      Name(row);
      return Outcome::Ok();
    }
  }
  return Outcome::Error(404, "no such entry");
}

Outcome LogService::NewLogbook(const std::string& name, bool continueExisting, bool* continued) {
  if (continued) *continued = false;
  std::vector<LogbookInfo> books;
  if (Outcome o = Logbooks(&books); !o.ok()) return o;
  std::string target = name;
  // A name matching an existing logbook in any letter case is refused with 409 unless
  // continueExisting. When continuing, the existing spelling is used.
  for (const LogbookInfo& b : books) {
    if (!SameName(b.name, name)) continue;
    if (!continueExisting) return Outcome::Error(409, "the logbook exists", "name");
    if (continued) *continued = true;
    target = b.name;  // as it is spelled, not a second logbook in other letter case
  }
  kx::BStr b(target);
  const HRESULT hr = logs_->NewLogFile(b.get());
  // S_FALSE means the server declined to start a logbook by this name, which is answered as a
  // conflict.
  if (hr == S_FALSE) {
    return Outcome::Error(409,
                          "the server starts a logbook by name only with PageEvent 5 (Never) "
                          "and a name it accepts",
                          "name", hr);
  }
  if (hr != S_OK) return FromResult(hr, "NewLogFile");
  return Outcome::Ok(201);
}

Outcome LogService::Catalogue(std::vector<CatalogueCategory>* out) {
  out->clear();
  const ULONG cookie = client_->cookie();
  auto enabled = [&](LONG cat, LONG count, LONG* ev) {
    VARIANT_BOOL* flags = nullptr;
    LONG k = 0;
    const bool yes = logging_->LogState(cookie, cat, count, ev, &flags, &k) == S_OK && k >= 1 &&
                     flags[0] != 0;
    CoTaskMemFree(flags);
    return yes;
  };
  LONG* ids = nullptr;
  BSTR* names = nullptr;
  LONG n = 0;
  HRESULT hr = config_->EnumCategories(&ids, &names, nullptr, &n);
  if (FAILED(hr)) return FromResult(hr, "EnumCategories");
  for (LONG i = 0; i < n; ++i) {
    CatalogueCategory c;
    c.id = ids[i];
    c.name = kx::BstrToUtf8(names[i]);
    SysFreeString(names[i]);
    // A category's own state is asked with count 0, and each event's with count 1 and its id.
    c.enabled = enabled(c.id, 0, nullptr);
    LONG* evIds = nullptr;
    BSTR* evNames = nullptr;
    LONG m = 0;
    // If EnumEvents fails, the category is still listed, with no events.
    if (SUCCEEDED(config_->EnumEvents(c.id, &evIds, &evNames, nullptr, &m))) {
      for (LONG k = 0; k < m; ++k) {
        CatalogueEvent e{evIds[k], kx::BstrToUtf8(evNames[k]), false};
        e.enabled = enabled(c.id, 1, &e.id);
        SysFreeString(evNames[k]);
        c.events.push_back(std::move(e));
      }
      CoTaskMemFree(evIds);
      CoTaskMemFree(evNames);
    }
    out->push_back(std::move(c));
  }
  CoTaskMemFree(ids);
  CoTaskMemFree(names);
  return Outcome::Ok();
}

Outcome LogService::Switch(const std::string& category, const std::string& event, bool on) {
  auto cat = kxlog::CategoryOf(config_.get(), category);
  if (!cat) return Outcome::Error(404, "no such category", "category");
  LONG ev = 0;
  if (!event.empty()) {
    auto id = kxlog::EventOf(config_.get(), *cat, event);
    if (!id) return Outcome::Error(404, "no such event in the category", "event");
    ev = *id;
  }
  // An empty event switches the whole category (count 0, no list); otherwise only that one event
  // is switched.
  const HRESULT hr = logging_->StartStopLog(client_->cookie(), *cat, event.empty() ? 0 : 1,
                                            event.empty() ? nullptr : &ev, on ? VARIANT_TRUE : VARIANT_FALSE);
  if (hr != S_OK) return FromResult(hr, "StartStopLog");
  return Outcome::Ok();
}

void LogService::Localize(EntryRow* row, uint32_t language) {
  // Only rows whose text was resolved from a reference change. The stored reference becomes the
  // text again and reference is cleared, so Name sees the '$' again and resolves it in `language`.
  // If resolution fails, the text remains the reference.
  if (row->reference.empty()) return;
  row->text = std::move(row->reference);
  row->reference.clear();
  Name(row, language);
}

Outcome LogService::Filter(const EntryQuery& q, EntryFilter* out) {
  *out = {};
  if (Outcome o = Resolve(q, &out->categories, &out->events); !o.ok()) return o;
  out->logbooks = q.logbooks;
  out->user = q.user;
  out->machine = q.machine;
  out->text = q.text;
  out->from = q.from;
  out->to = q.to;
  return Outcome::Ok();
}

Outcome LogService::Recent(DATE from, DATE to, std::vector<EntryRow>* rows) {
  rows->clear();
  std::vector<EntryRow> got;
  // A single Query reads every logbook. Rows outside [from, to] are dropped, and the rest are
  // named in the default language and sorted.
  if (Outcome o = Query("", {}, {}, "", "", from, to, &got); !o.ok()) return o;
  for (EntryRow& r : got) {
    if (r.key.time < from || r.key.time > to) continue;  // the server widens the range
    Name(&r);
    rows->push_back(std::move(r));
  }
  std::sort(rows->begin(), rows->end(),
            [](const EntryRow& a, const EntryRow& b) { return CompareEntries(a.key, b.key) < 0; });
  return Outcome::Ok();
}

Outcome LogService::Histogram(const EntryQuery& query, bool byDay,
                              std::vector<std::pair<DATE, size_t>>* buckets, size_t* total) {
  buckets->clear();
  *total = 0;
  // Bucket width in milliseconds: one day or one hour.
  const int64_t span = byDay ? 86400000 : 3600000;
  std::map<int64_t, size_t> counts;
  EntryQuery q = query;
  // The whole range is walked from its start in pages of kMaxLimit, each resumed after the
  // previous page's last key.
  q.limit = kMaxLimit;
  q.after.reset();
  while (true) {
    std::vector<EntryRow> rows;
    bool more = false;
    if (Outcome o = Page(q, &rows, &more); !o.ok()) return o;
    for (const EntryRow& r : rows) {
      const int64_t ms = std::llround(r.key.time * 86400000.0);
      // Floor, also for times before the epoch of DATE.
      const int64_t start = ms - ((ms % span) + span) % span;
      ++counts[start];
      ++*total;
    }
    if (!more || rows.empty()) break;
    q.after = rows.back().key;
  }
  // The map keeps the buckets in ascending order, and each start is converted back to days.
  for (const auto& [start, n] : counts) buckets->push_back({static_cast<DATE>(start) / 86400000.0, n});
  return Outcome::Ok();
}

Outcome LogService::SealHead(std::string* json) {
  BSTR head = nullptr;
  const HRESULT hr = sealChain_->GetSealHead(&head);
  // S_FALSE means there is no chain, answered 404. Any other non-S_OK result, or a null head, is a
  // read failure (503), and the string is freed before returning.
  if (hr == S_FALSE) {
    return Outcome::Error(404, "the project holds no seal chain (sealing is off, or nothing is sealed yet)");
  }
  if (hr != S_OK || head == nullptr) {
    SysFreeString(head);
    return Outcome::Error(503, "GetSealHead: the chain's head cannot be read", "", hr);
  }
  *json = kx::BstrToUtf8(head);
  SysFreeString(head);
  return Outcome::Ok();
}

}  // namespace kxlogd
