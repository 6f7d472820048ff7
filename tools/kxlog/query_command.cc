// kxlog query: reads entries back through IKXHistoricalLogs2::GetLogData2 and
// the event OnRequestedLogData (the form whose rows carry the machine), or
// with --sync through IKXHistoricalLogs::GetLogData, and prints them as a
// table, CSV (RFC 4180) or JSON lines. "$" text references are shown resolved by the runtime's text
// server in the asked language.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_input.h"
#include "output_format.h"
#include "commands.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/oleauto.h"
#include "kx/utf.h"
#include "log_data_sink.h"
#include "log_server_client.h"
#include "remote_client.h"

namespace kxlog {
namespace {

struct QueryOptions {
  std::string logbook;
  std::vector<std::string> categories;
  std::vector<std::string> events;
  std::string user, machine, from, to, format = "table";
  bool async = false;  // the default; the flag stays for scripts that name it
  bool sync = false;
  long limit = 0;   // the oldest N of the range
  long lines = 0;   // the newest N of the range
  bool reverse = false;
  std::string grep;  // the text holds it (letter case ignored)
  int32_t language = 1033;
  bool languageGiven = false;
};

struct Row {
  DATE date = 0;
  std::string logbook, category, event, user, machine, text, reference, param1;
  LONG catId = 0, eventNo = 0, id = 0, param2 = 0;
  bool notes = false;
  bool hasMachine = false;
};


// --logbook as the server lists it: the name in its stored letter case, or
// a failure naming what is there, so that a wrong name is no empty answer.
bool ResolveLogbook(const std::vector<std::string>& listed, const std::string& asked,
                    std::string* name, std::string* error) {
  for (const std::string& n : listed) {
    if (n == asked) return *name = n, true;
  }
  for (const std::string& n : listed) {
    if (kx::EqualsIgnoreCase(n, asked)) return *name = n, true;
  }
  *error = "no logbook named \"" + asked + "\" ('kxlog files' lists them)";
  return false;
}

Row ToRow(const LogDataRow& in) {
  Row r;
  r.catId = in.category;
  r.eventNo = in.event;
  r.user = kx::BstrToUtf8(in.user);
  r.date = in.date;
  r.text = kx::BstrToUtf8(in.text);
  r.param1 = kx::BstrToUtf8(in.param1);
  r.param2 = in.param2;
  r.logbook = kx::BstrToUtf8(in.logbook);
  r.id = in.id;
  r.notes = in.hasNotes;
  r.hasMachine = in.arg && in.arg->vt == VT_BSTR;
  if (r.hasMachine) r.machine = kx::BstrToUtf8(in.arg->bstrVal);
  return r;
}
using ResultSink = LogDataSink<Row>;

// The entries as table, CSV or JSON lines, each printed as it is added
// (a table once the rows that size its columns are in): the one output
// of local and remote queries.
class RowPrinter {
 public:
  explicit RowPrinter(const std::string& format) {
    if (format != "json") {
      table_.emplace(std::vector<std::string>{"time", "logbook", "id", "category", "event", "user",
                                              "machine", "text", "param1", "param2", "notes"},
                     format, std::cout);
    }
  }

  void Add(const Row& r) {
    if (table_) {
      table_->Add({IsoOf(r.date), r.logbook, std::to_string(r.id),
                   r.category.empty() ? std::to_string(r.catId) : r.category,
                   r.event.empty() ? std::to_string(r.eventNo) : r.event, r.user, r.machine,
                   r.text, r.param1, std::to_string(r.param2), r.notes ? "yes" : "no"});
      return;
    }
    nlohmann::json j;
    j["time"] = IsoOf(r.date);
    j["logbook"] = r.logbook;
    j["id"] = r.id;
    j["category"] = r.catId;
    j["categoryName"] = r.category;
    j["event"] = r.eventNo;
    j["eventName"] = r.event;
    j["user"] = r.user;
    if (r.hasMachine) j["machine"] = r.machine;
    j["text"] = r.text;
    if (!r.reference.empty()) j["reference"] = r.reference;
    j["param1"] = r.param1;
    j["param2"] = r.param2;
    j["hasNotes"] = r.notes;
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }

  // What is held goes out (between the pages of a remote query).
  void Flush() {
    if (table_) table_->Flush();
    std::cout.flush();
  }

 private:
  std::optional<TableWriter> table_;
};

// Whether the rows can be printed as they come: only --lines and
// --reverse need the last row before the first is printed.
bool Streams(const QueryOptions& opt) { return opt.lines <= 0 && !opt.reverse; }

bool Matches(const QueryOptions& opt, const Row& r) {
  return opt.grep.empty() || kx::ContainsIgnoreLetterCase(r.text, opt.grep);
}

// --grep, --lines, --limit and --reverse on the rows in time order, texts
// resolved.
void Select(const QueryOptions& opt, std::vector<Row>* rows) {
  if (!opt.grep.empty()) std::erase_if(*rows, [&](const Row& r) { return !Matches(opt, r); });
  if (opt.lines > 0 && rows->size() > static_cast<size_t>(opt.lines)) {
    rows->erase(rows->begin(), rows->end() - opt.lines);
  }
  if (opt.limit > 0 && rows->size() > static_cast<size_t>(opt.limit)) rows->resize(static_cast<size_t>(opt.limit));
  if (opt.reverse) std::reverse(rows->begin(), rows->end());
}

// What the options cannot mean together.
bool OptionsFit(const QueryOptions& opt, std::string* error) {
  if (opt.limit > 0 && opt.lines > 0) {
    *error = "--limit keeps the oldest N entries, --lines the newest N: give one of them";
    return false;
  }
  return true;
}

// An entry of GET /v1/entries as a row of the local query: the daemon names
// categories and events as the server's catalogue does and leaves a name
// empty when the catalogue has none, as the local lookup does.
bool RowOfJson(const nlohmann::json& e, Row* r) {
  try {
    if (!ParseLocalTime(e.at("time").get<std::string>(), &r->date)) return false;
    r->logbook = e.at("logbook").get<std::string>();
    r->id = e.at("id").get<LONG>();
    r->catId = e.at("category").get<LONG>();
    r->category = e.at("categoryName").get<std::string>();
    r->eventNo = e.at("event").get<LONG>();
    r->event = e.at("eventName").get<std::string>();
    r->user = e.at("user").get<std::string>();
    r->machine = e.at("machine").get<std::string>();
    r->hasMachine = true;
    r->text = e.at("text").get<std::string>();
    // A text kept by reference comes resolved by the daemon's text server,
    // with the stored form beside it.
    if (e.contains("reference") && e["reference"].is_string()) {
      r->reference = e["reference"].get<std::string>();
    }
    r->param1 = e.at("param1").get<std::string>();
    r->param2 = e.at("param2").get<LONG>();
    r->notes = e.at("hasNotes").get<bool>();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

// Rows per request: large enough that a long range takes few requests,
// small enough that one answer stays a few megabytes.
constexpr long kRemotePage = 1000;

// The query against kxlogd: GET /v1/entries page by page, following the
// cursor to the end of the range (or --limit).
int RemoteQuery(const QueryOptions& opt) {
  if (opt.sync) return UsageError("--sync reads through the server in this process; " + NoCounterpart());
  if (!opt.events.empty() && opt.categories.size() != 1) {
    return UsageError("--event needs exactly one --category");
  }
  DATE from = 0, to = 0;
  std::string error;
  if (!ParseListingOptions(opt.from, opt.to, opt.format, &from, &to, &error)) return UsageError(error);
  if (!OptionsFit(opt, &error)) return UsageError(error);
  auto client = RemoteClient::Open(&error);
  if (!client) return Fail(error);
  QueryParams params;
  if (!opt.logbook.empty()) {
    nlohmann::json books;
    if (!client->Get("/v1/logbooks", &books, &error)) return Fail(error);
    std::vector<std::string> listed;
    if (books.is_object() && books.contains("logbooks") && books["logbooks"].is_array()) {
      for (const nlohmann::json& b : books["logbooks"]) {
        if (b.is_object() && b.contains("name") && b["name"].is_string()) listed.push_back(b["name"].get<std::string>());
      }
    }
    std::string name;
    if (!ResolveLogbook(listed, opt.logbook, &name, &error)) return Fail(error);
    params.emplace_back("logbook", name);
  }
  for (const std::string& c : opt.categories) params.emplace_back("category", c);
  for (const std::string& e : opt.events) params.emplace_back("event", e);
  if (!opt.user.empty()) params.emplace_back("user", opt.user);
  if (!opt.machine.empty()) params.emplace_back("machine", opt.machine);
  // The daemon's default is the local one's; only a choice is sent.
  if (opt.languageGiven) params.emplace_back("language", std::to_string(opt.language));
  if (!opt.grep.empty()) params.emplace_back("text", opt.grep);
  for (const auto& [name, given] : {std::pair{"from", &opt.from}, std::pair{"to", &opt.to}}) {
    std::string iso, why;
    if (given->empty()) continue;
    if (!WhenForServer(*given, &iso, &why))
      return UsageError(std::string("--") + name + " " + *given + " " + why);
    params.emplace_back(name, iso);
  }
  // Page by page as the pages come, unless the last row must be in first.
  RowPrinter printer(opt.format);
  const bool streams = Streams(opt);
  std::vector<Row> rows;
  size_t count = 0;  // rows read
  std::string cursor;
  while (opt.limit <= 0 || count < static_cast<size_t>(opt.limit)) {
    long page = kRemotePage;
    if (opt.limit > 0) page = std::min(page, opt.limit - static_cast<long>(count));
    QueryParams p = params;
    p.emplace_back("limit", std::to_string(page));
    if (!cursor.empty()) p.emplace_back("cursor", cursor);
    nlohmann::json answer;
    if (!client->Get("/v1/entries" + QueryString(p), &answer, &error)) return Fail(error);
    if (!answer.is_object() || !answer.contains("entries") || !answer["entries"].is_array()) {
      return Fail("kxlogd answered GET /v1/entries without entries");
    }
    for (const nlohmann::json& e : answer["entries"]) {
      Row r;
      if (!RowOfJson(e, &r)) return Fail("kxlogd answered an entry kxlog cannot read: " + e.dump());
      ++count;
      if (!streams) {
        rows.push_back(std::move(r));
      } else if (Matches(opt, r)) {
        printer.Add(r);
      }
    }
    if (streams) printer.Flush();
    const nlohmann::json& next = answer["next"];
    if (!next.is_string() || answer["entries"].empty()) break;
    cursor = next.get<std::string>();
  }
  Select(opt, &rows);
  for (const Row& r : rows) printer.Add(r);
  return 0;
}

int Query(const QueryOptions& opt) {
  if (UsesDaemon()) return RemoteQuery(opt);
  DATE from = 0, to = 0;
  std::string error;
  if (!ParseListingOptions(opt.from, opt.to, opt.format, &from, &to, &error)) return UsageError(error);
  if (!OptionsFit(opt, &error)) return UsageError(error);
  if (!opt.events.empty() && opt.categories.size() != 1) {
    return UsageError("--event needs exactly one --category");
  }
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  kx::ComPtr<IKXLogConfig> config;
  kx::ComPtr<IKXHistoricalLogs> logs;
  kx::ComPtr<IKXHistoricalLogs2> logs2;
  if (FAILED(server->Query(IID_IKXLogConfig, &config)) ||
      FAILED(server->Query(IID_IKXHistoricalLogs, &logs)) ||
      FAILED(server->Query(IID_IKXHistoricalLogs2, &logs2))) {
    return Fail("cannot reach the log server's query interfaces");
  }
  std::vector<LONG> cats, events;
  for (const std::string& c : opt.categories) {
    auto id = CategoryOf(config.get(), c);
    if (!id) return Fail("no category named \"" + c + "\" ('kxlog catalog list' shows them)");
    cats.push_back(*id);
  }
  for (const std::string& e : opt.events) {
    auto id = EventOf(config.get(), cats[0], e);
    if (!id) return Fail("no event named \"" + e + "\" in that category");
    events.push_back(*id);
  }
  std::string logbookName;
  if (!opt.logbook.empty()) {
    BSTR* names = nullptr;
    LONG count = 0;
    if (FAILED(logs->EnumLogFiles(&names, &count))) return Fail("cannot list the logbooks");
    std::vector<std::string> listed;
    for (LONG i = 0; i < count; ++i) listed.push_back(kx::BStr::Attach(names[i]).Utf8());
    CoTaskMemFree(names);
    if (!ResolveLogbook(listed, opt.logbook, &logbookName, &error)) return Fail(error);
  }
  kx::BStr logbook(logbookName), user(opt.user), machine(opt.machine);
  std::vector<Row> rows;
  if (!opt.sync || !events.empty() || !opt.machine.empty()) {
    kx::ComPtr<IConnectionPointContainer> container;
    kx::ComPtr<IConnectionPoint> point;
    if (FAILED(server->Query(IID_IConnectionPointContainer, &container)) ||
        FAILED(container->FindConnectionPoint(IID_IKXLogEvents, point.Put()))) {
      return Fail("the log server offers no events");
    }
    const LONG transaction = static_cast<LONG>(::getpid());
    auto sink = kx::ComPtr<ResultSink>::Attach(new ResultSink(transaction, ToRow));
    DWORD cookie = 0;
    if (FAILED(point->Advise(sink.get(), &cookie))) {
      return Fail("cannot connect to the log server's events");
    }
    HRESULT hr = logs2->GetLogData2(cookie, transaction, static_cast<LONG>(cats.size()),
                                    cats.data(), static_cast<LONG>(events.size()), events.data(),
                                    static_cast<ULONG>(opt.language), logbook.get(), user.get(),
                                    machine.get(), from, to);
    bool readFailed = false;
    const bool got = hr == S_OK && sink->Wait(&rows, std::chrono::seconds(300), &readFailed);
    point->Unadvise(cookie);
    if (hr != S_OK) return Fail("GetLogData2 answered " + HexResult(hr));
    if (!got) return Fail("no result arrived");
    if (readFailed) return Fail(UnreadableLogbookText());
  } else {
    LONG *c = nullptr, *e = nullptr, *p2 = nullptr, *ids = nullptr, count = 0;
    BSTR *users = nullptr, *texts = nullptr, *p1 = nullptr, *files = nullptr;
    DATE* dates = nullptr;
    VARIANT_BOOL* notes = nullptr;
    HRESULT hr = logs->GetLogData(0, static_cast<LONG>(cats.size()), cats.data(),
                                  static_cast<ULONG>(opt.language), logbook.get(), user.get(),
                                  from, to, 0, &c, &e, &users, &dates, &texts, &p1, &p2, &files,
                                  &ids, &notes, nullptr, &count);
    if (hr == S_FALSE) return Fail(UnreadableLogbookText());
    if (hr != S_OK) return Fail("GetLogData answered " + HexResult(hr));
    for (LONG i = 0; i < count; ++i) {
      Row r;
      r.catId = c[i];
      r.eventNo = e[i];
      r.user = kx::BstrToUtf8(users[i]);
      r.date = dates[i];
      r.text = kx::BstrToUtf8(texts[i]);
      r.param1 = kx::BstrToUtf8(p1[i]);
      r.param2 = p2[i];
      r.logbook = kx::BstrToUtf8(files[i]);
      r.id = ids[i];
      r.notes = notes[i] != 0;
      rows.push_back(std::move(r));
      for (BSTR* a : {users, texts, p1, files}) SysFreeString(a[i]);
    }
    for (void* a : std::initializer_list<void*>{c, e, users, dates, texts, p1, p2, files, ids, notes}) {
      CoTaskMemFree(a);
    }
  }
  // The server widens the range and orders by whole seconds; the listing
  // holds the range asked for, in the order kxlogd answers (time, then the
  // logbook's name without regard to ASCII case, then the ID), so that the
  // same query gives the same rows here and with --url.
  std::erase_if(rows, [&](const Row& r) { return (from != 0 && r.date < from) || (to != 0 && r.date > to); });
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.date != b.date) return a.date < b.date;
    const size_t n = std::min(a.logbook.size(), b.logbook.size());
    for (size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(a.logbook[i])));
      const auto y = static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(b.logbook[i])));
      if (x != y) return x < y;
    }
    if (a.logbook.size() != b.logbook.size()) return a.logbook.size() < b.logbook.size();
    if (a.logbook != b.logbook) return a.logbook < b.logbook;
    return a.id < b.id;
  });
  // Names of categories and events, and "$" references resolved; only for
  // what is printed, but --grep needs a row's text resolved to choose it.
  std::string textError;
  kx::ComPtr<IKXTextServer2> texts = OpenTextServer(&textError);  // none: references stay
  auto nameRow = [&](Row& r) {
    kx::BStr name;
    LONG nameId = 0;
    if (config->CatID2Name(r.catId, name.Put(), &nameId) == S_OK) r.category = name.Utf8();
    kx::BStr ename;
    if (config->Event2Name(r.catId, r.eventNo, ename.Put(), &nameId) == S_OK) r.event = ename.Utf8();
    if (!r.text.empty() && r.text[0] == '$' && texts) {
      kx::BStr ref(r.text);
      kx::BStr resolved;
      if (texts->ResolveText(opt.language, ref.get(), 0, resolved.Put()) == S_OK) {
        r.reference = r.text;
        r.text = resolved.Utf8();
      }
    }
  };

  // Each row goes out as soon as it is named.
  RowPrinter printer(opt.format);
  if (opt.grep.empty()) {
    Select(opt, &rows);
    for (Row& r : rows) nameRow(r), printer.Add(r);
  } else if (Streams(opt)) {
    size_t printed = 0;
    for (Row& r : rows) {
      if (opt.limit > 0 && printed >= static_cast<size_t>(opt.limit)) break;
      nameRow(r);
      if (Matches(opt, r)) printer.Add(r), ++printed;
    }
  } else {
    for (Row& r : rows) nameRow(r);
    Select(opt, &rows);
    for (const Row& r : rows) printer.Add(r);
  }
  return 0;
}

}  // namespace

void AddQueryCommand(CLI::App& app, Runner* runner) {
  auto opt = std::make_shared<QueryOptions>();
  CLI::App* q = app.add_subcommand("query", "read entries back through the log server");
  q->add_option("--logbook", opt->logbook, "one logbook by name (default: all that overlap)");
  q->add_option("--category", opt->categories, "category: identifier or name (repeatable)");
  q->add_option("--event", opt->events, "event of the one category: number or name (repeatable)");
  q->add_option("--user", opt->user, "only entries of this user (ASCII case ignored)");
  q->add_option("--machine", opt->machine, "only entries of this machine (ASCII case ignored)");
  q->add_option(
      "--from", opt->from,
      "local time YYYY-MM-DDTHH:MM:SS, a span back (-2h, -1d), now, today, yesterday or tomorrow");
  q->add_option("--to", opt->to, "the same kinds of time as --from");
  q->add_flag("--async", opt->async, "the server reads in the background and hands the rows over when done (the default)");
  q->add_flag("--sync", opt->sync,
              "the server reads in one call (rows without their machine; --event and --machine always read in the background)");
  q->add_option("--format", opt->format, "table, csv or json (JSON lines)");
  q->add_option("--limit", opt->limit, "print the oldest N entries of the range");
  q->add_option("-n,--lines", opt->lines, "print the newest N entries of the range");
  q->add_flag("-r,--reverse", opt->reverse, "newest first");
  q->add_option("--grep", opt->grep, "only entries whose text holds TEXT (upper and lower case alike, Ö as ö)");
  CLI::Option* language =
      q->add_option("--language", opt->language, "language of resolved texts (default 1033)");
  q->callback([runner, opt, language] {
    opt->languageGiven = language->count() > 0;
    *runner = [opt] { return Query(*opt); };
  });
}

}  // namespace kxlog
