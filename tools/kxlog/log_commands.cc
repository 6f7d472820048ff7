// kxlog log / current: write entries through the log server's published
// interface exactly as an application does (create by ProgID, initialise,
// start, IKXLogging::Log, stop, exit), and name the current logbook.
//
// The tool registers itself with the runtime's kernel as a client, under the
// account and host that run it, and logs with that client's cookie: the
// server then finds an entry's user and machine by its own rules, as it does
// for any connected application.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_input.h"
#include "output_format.h"
#include "remote_client.h"
#include "variant_arrays.h"
#include "commands.h"
#include "config/logbook_settings.h"
#include "kx/bstr.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "log_server_client.h"
#include "product/path_expansion.h"
#include "product/project_registry.h"
#include "project_config.h"
#include "project_lookup.h"

namespace kxlog {
namespace {

struct LogOptions {
  std::string category;
  std::string event;
  std::string text;
  std::string param1;
  int32_t param2 = 0;
  std::string user;
  std::string machine;
  bool party = false;  // --user and --machine were given
  std::string time;
  std::string batch;  // a file, or "-" for standard input
  size_t chunk = 1000;
  std::string encoding = "utf-8";  // of the batch's bytes
  size_t skip = 0;  // entries of the batch already stored by an earlier run
  std::string newFile;  // the logbook to start
  bool startsLogbook = false;  // --new-file was given (even empty)
};

// The page mode in which the server starts a logbook by name.
constexpr int kPageNever = 5;

// The catalogue as the running server lists it through IKXLogConfig.
class CatalogueView {
 public:
  HRESULT Load(IKXLogConfig* config) {
    LONG* ids = nullptr;
    BSTR* names = nullptr;
    LONG count = 0;
    HRESULT hr = config->EnumCategories(&ids, &names, nullptr, &count);
    if (FAILED(hr)) return hr;
    for (LONG i = 0; i < count; ++i) {
      categories_[ids[i]].name = std::u16string(kx::BStr::Attach(names[i]).view());
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(names);
    for (auto& [id, category] : categories_) {
      LONG* events = nullptr;
      BSTR* eventNames = nullptr;
      LONG n = 0;
      hr = config->EnumEvents(id, &events, &eventNames, nullptr, &n);
      if (FAILED(hr)) return hr;
      for (LONG i = 0; i < n; ++i) {
        category.events[events[i]] = std::u16string(kx::BStr::Attach(eventNames[i]).view());
      }
      CoTaskMemFree(events);
      CoTaskMemFree(eventNames);
    }
    return S_OK;
  }

  // The identifier of a category given by number or by name; nullopt with
  // *error for a name that the catalogue does not have.
  std::optional<LONG> Category(const std::string& given, std::string* error) const {
    if (auto id = AsIdentifier(given)) return *id;
    const std::u16string name = AsName(given);
    for (const auto& [id, category] : categories_) {
      if (category.name == name) return id;
    }
    *error = "no category named \"" + given + "\" ('kxlog catalog list' shows them)";
    return std::nullopt;
  }

  std::optional<LONG> Event(LONG categoryId, const std::string& given, std::string* error) const {
    if (auto id = AsIdentifier(given)) return *id;
    const std::u16string name = AsName(given);
    auto c = categories_.find(categoryId);
    if (c != categories_.end()) {
      for (const auto& [id, eventName] : c->second.events) {
        if (eventName == name) return id;
      }
    }
    *error = "no event named \"" + given + "\" in category " + std::to_string(categoryId) +
             " ('kxlog catalog list --events " + std::to_string(categoryId) + "' shows them)";
    return std::nullopt;
  }

  // The catalogue as kxlogd lists it (GET /v1/catalogue), with the switches
  // of its server; false when the answer is not of that form.
  bool Load(const nlohmann::json& answer) {
    try {
      for (const nlohmann::json& c : answer.at("categories")) {
        Entry& category = categories_[c.at("id").get<LONG>()];
        category.name = kx::Utf8ToUtf16(c.at("name").get<std::string>());
        if (!c.at("enabled").get<bool>()) disabled_.insert({c.at("id").get<LONG>(), -1});
        for (const nlohmann::json& e : c.at("events")) {
          category.events[e.at("id").get<LONG>()] = kx::Utf8ToUtf16(e.at("name").get<std::string>());
          if (!e.at("enabled").get<bool>()) {
            disabled_.insert({c.at("id").get<LONG>(), e.at("id").get<LONG>()});
          }
        }
      }
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  }

  // Whether the server logs a category (event null) or one of its events.
  using EnabledCheck = std::function<bool(LONG cat, LONG* event)>;
  // The check of the running server's switches (IKXLogging::LogState).
  static EnabledCheck Switches(IKXLogging* logging, ULONG cookie) {
    return [logging, cookie](LONG cat, LONG* event) {
      return Enabled(logging, cookie, cat, event ? 1 : 0, event);
    };
  }
  // The check of the switches as loaded from kxlogd's catalogue.
  EnabledCheck ListedSwitches() const {
    return [this](LONG cat, LONG* event) { return !disabled_.count({cat, event ? *event : -1}); };
  }

  // Why the server would drop an entry of this category and event without
  // storing it (it answers S_OK all the same); empty when it stores it.
  std::string WhyDropped(const EnabledCheck& enabled, LONG cat, LONG event) const {
    const std::string c = "category " + std::to_string(cat);
    auto it = categories_.find(cat);
    if (it == categories_.end()) return c + " is not in the catalogue";
    if (it->second.events.empty()) return c + " has no events";
    const std::string e = "event " + std::to_string(event) + " of " + c;
    if (!it->second.events.count(event)) return e + " is not in the catalogue";
    if (!enabled(cat, nullptr)) return c + " is disabled";
    if (!enabled(cat, &event)) return e + " is disabled";
    return "";
  }

  std::string Describe(LONG cat, LONG event) const {
    std::string text = "category " + std::to_string(cat);
    auto it = categories_.find(cat);
    if (it != categories_.end()) text += " (" + kx::Utf16ToUtf8(it->second.name) + ")";
    text += ", event " + std::to_string(event);
    if (it != categories_.end()) {
      auto e = it->second.events.find(event);
      if (e != it->second.events.end()) text += " (" + kx::Utf16ToUtf8(e->second) + ")";
    }
    return text;
  }

 private:
  struct Entry {
    std::u16string name;
    std::map<LONG, std::u16string> events;
  };

  // A given name compares with the catalogue's as the server keeps it.
  static std::u16string AsName(const std::string& given) {
    std::u16string name = kx::Utf8ToUtf16(given);
    if (name.size() > kMaxNameUnits) name.resize(kMaxNameUnits);
    return name;
  }

  static bool Enabled(IKXLogging* logging, ULONG cookie, LONG cat, LONG count, LONG* events) {
    VARIANT_BOOL* flags = nullptr;
    LONG n = 0;
    const bool on = logging->LogState(cookie, cat, count, events, &flags, &n) == S_OK && n >= 1 &&
                    flags[0] != 0;
    CoTaskMemFree(flags);
    return on;
  }

  std::map<LONG, Entry> categories_;
  std::set<std::pair<LONG, LONG>> disabled_;  // (category, -1) for a category
};

template <typename T>
SAFEARRAY* ValueArray(VARTYPE vt, const std::vector<T>& values) {
  return MakeArray<T>(vt, values.size(), [&](T* out) {
    std::copy(values.begin(), values.end(), out);
  });
}

// Why the server refused to start a logbook by name, in the order it
// checks: the page mode (as the project's settings give it), then the name.
std::string WhyNoNewLogbook(const std::string& name) {
  std::string error, mode = "0";
  if (auto config = ProjectConfig::Open(false, &error)) {
    mode = config->ReadOr("log_server", "PageEvent", "0");
  }
  if (std::atoi(mode.c_str()) != kPageNever) {
    return "the server starts a logbook by name only with PageEvent 5 (Never), and the "
           "project's PageEvent is " + mode + " ('kxlog config set log_server PageEvent 5')";
  }
  if (name.empty()) return "the name is empty";
  return "the name is no single file or table name (none with \"/\", \"\\\", \"..\" or NUL, "
         "none too long)";
}

// The server, the tool's client registration, and the interfaces that
// writing needs.
struct Session {
  std::unique_ptr<RunningLogServer> server;
  std::unique_ptr<KernelClient> client;  // declared after the server: ends first
  kx::ComPtr<IKXLogging> logging;
  kx::ComPtr<IKXHistoricalLogs> logs;
  CatalogueView catalogue;

  bool Open(std::string* error) {
    server = RunningLogServer::Start(error);
    if (!server) return false;
    client = std::make_unique<KernelClient>(KernelClient::kForEntries);
    kx::ComPtr<IKXLogConfig> config;
    HRESULT hr = server->Query(IID_IKXLogging, &logging);
    if (SUCCEEDED(hr)) hr = server->Query(IID_IKXHistoricalLogs, &logs);
    if (SUCCEEDED(hr)) hr = server->Query(IID_IKXLogConfig, &config);
    if (SUCCEEDED(hr)) hr = catalogue.Load(config.get());
    if (FAILED(hr)) {
      *error = "cannot reach the log server's interfaces (" + HexResult(hr) + ")";
      return false;
    }
    return true;
  }
  ULONG cookie() const { return client ? client->cookie() : 0; }
  CatalogueView::EnabledCheck Switches() const {
    return CatalogueView::Switches(logging.get(), cookie());
  }

  // Makes the next entry start (or continue) the logbook `name`. The server
  // keeps this in memory only: the entry has to follow in this session, and
  // the logbook it opens is named in the last-file marker, which is what
  // makes later runs continue it.
  bool StartLogbook(const std::string& name, std::string* error) {
    kx::BStr b(name);
    const HRESULT hr = logs->NewLogFile(b.get());
    if (hr == S_OK) return true;
    *error = "cannot start the logbook \"" + name + "\": " +
             (hr == S_FALSE ? WhyNoNewLogbook(name) : "the server answered " + HexResult(hr)) +
             "; nothing written";
    return false;
  }

  // After the entries: 0 when the server writes into `name`, else why not.
  int ConfirmLogbook(const std::string& name) {
    kx::BStr current;
    const HRESULT hr = logs->GetCurrentLogFile(current.Put());
    if (hr != S_OK) return Fail("cannot ask for the current logbook (" + HexResult(hr) + ")");
    // A FileName setting names every new logbook itself.
    if (current.Utf8() != name) {
      return Fail("the entries went into the logbook " + current.Utf8() + ", not " + name +
                  " (does the FileName setting name logbooks?)");
    }
    std::cout << "current logbook: " << name << "\n";
    return 0;
  }
};

std::string ResultText(HRESULT hr) {
  std::string text = "the log server answered " + HexResult(hr);
  if (hr == S_FALSE) text += " (nothing stored; 'kxlog -v' shows the server's reports)";
  if (const std::string why = SealingReport(); FAILED(hr) && !why.empty()) {
    text += ": " + why;
  } else if (FAILED(hr)) {
    text += " ('kxlog -v' shows the server's reports)";
  }
  return text;
}

int LogOne(const LogOptions& opt) {
  DATE stamp = 0;
  if (std::string why; !opt.time.empty() && !ParseExistingLocalTime(opt.time, &stamp, &why)) {
    return UsageError("--time " + opt.time + " " + why);
  }
  Session session;
  std::string error;
  if (!session.Open(&error)) return Fail(error);
  auto cat = session.catalogue.Category(opt.category, &error);
  if (!cat) return Fail(error);
  auto event = session.catalogue.Event(*cat, opt.event, &error);
  if (!event) return Fail(error);

  // User and machine travel as an array of exactly two strings.
  OwnedVariant arg;
  if (opt.party) {
    arg.get()->vt = VT_ARRAY | VT_BSTR;
    arg.get()->parray = StringArray({opt.user, opt.machine});
  }
  kx::BStr text(opt.text), param1(opt.param1);
  const std::string dropped =
      session.catalogue.WhyDropped(session.Switches(), *cat, *event);
  if (opt.startsLogbook) {
    // A dropped entry opens no logbook, so the new one would not start.
    if (!dropped.empty()) {
      return Fail(dropped + ": the server would drop the entry and start no logbook; "
                  "nothing written");
    }
    if (!session.StartLogbook(opt.newFile, &error)) return Fail(error);
  }
  HRESULT hr = session.logging->Log(session.cookie(), *cat, *event, stamp, text.get(),
                                    param1.get(), opt.param2, arg.get());
  if (hr != S_OK) return Fail(ResultText(hr));
  if (!dropped.empty()) {
    std::cerr << "kxlog: warning: " << dropped << ": the server drops the entry\n";
    return 0;
  }
  std::cout << "entry written: " << session.catalogue.Describe(*cat, *event) << "\n";
  return opt.startsLogbook ? session.ConfirmLogbook(opt.newFile) : 0;
}

// "rows done/total" with a bar, redrawn in place; only on a terminal.
class Progress {
 public:
  explicit Progress(size_t total) : total_(total), shown_(total > 0 && ::isatty(STDERR_FILENO)) {}
  ~Progress() { Finish(); }
  // Ends the bar's line, before anything else is printed.
  void Finish() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }
  void Update(size_t done) {
    if (!shown_) return;
    constexpr size_t kWidth = 30;
    const size_t filled = done * kWidth / total_;
    std::fprintf(stderr, "\r[%s%s] %zu/%zu rows", std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), done, total_);
    std::fflush(stderr);
    drawn_ = true;
  }

 private:
  size_t total_;
  bool shown_;
  bool drawn_ = false;
};

bool ReadInput(const std::string& source, std::string* text, std::string* error) {
  if (source == "-") {
    text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    *error = "cannot read " + source;
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  if (in.bad()) {
    *error = "cannot read " + source;
    return false;
  }
  return true;
}

// Ctrl-C (or SIGTERM) during a batch: the chunk the server is storing is finished, then
// the batch stops and says how far it got, so that it can be resumed with
// --skip instead of being written twice or only in part unknowingly. A
// second Ctrl-C ends the process at once (SA_RESETHAND).
volatile std::sig_atomic_t g_interrupted = 0;

class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction sa = {};
    sa.sa_handler = [](int sig) { g_interrupted = sig; };
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~InterruptGuard() {
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  static bool Interrupted() { return g_interrupted != 0; }
  // The exit code a shell gives a process that the signal ended: 130 for
  // Ctrl-C, 143 for SIGTERM.
  static int ExitCode() { return 128 + g_interrupted; }

 private:
  static constexpr int kSignals[2] = {SIGINT, SIGTERM};
  struct sigaction old_[2];
};

// The batch's entries from --skip on: read, turned into UTF-8 and parsed
// whole first, so that a mistake anywhere stores nothing.
bool ReadBatchRows(const LogOptions& opt, const std::string& where, std::vector<BatchRow>* rows,
                   std::string* error) {
  BatchEncoding encoding;
  if (!ParseBatchEncoding(opt.encoding, &encoding)) {
    *error = "--encoding " + opt.encoding + " is none of utf-8, cp1252, latin1";
    return false;
  }
  std::string bytes, text;
  const bool gotInput = ReadInput(opt.batch, &bytes, error);
  if (InterruptGuard::Interrupted()) {
    *error = "interrupted while reading " + where + "; nothing written";
    return false;
  }
  if (!gotInput) return false;
  if (!BatchText(bytes, encoding, &text, error) || !ReadBatch(text, rows, error)) {
    *error = where + ": " + *error;
    return false;
  }
  if (opt.skip > rows->size()) {
    *error = where + " holds " + std::to_string(rows->size()) + " entries, fewer than --skip " +
             std::to_string(opt.skip) + "; nothing written";
    return false;
  }
  rows->erase(rows->begin(), rows->begin() + static_cast<std::ptrdiff_t>(opt.skip));
  return true;
}

// A batch that could not be read: 1, or the signal's exit code when Ctrl-C
// ended the reading.
int BatchFailure(const std::string& error) {
  const int code = Fail(error);
  return InterruptGuard::Interrupted() ? InterruptGuard::ExitCode() : code;
}

// Tests interrupt a batch at a chunk of their choice, through the real
// handler: KXLOG_TEST_INTERRUPT_AT=N raises SIGINT before chunk N.
void TestInterrupt(size_t chunk) {
  static const char* at = std::getenv("KXLOG_TEST_INTERRUPT_AT");
  if (at && std::to_string(chunk) == at) std::raise(SIGINT);
}

// Where a batch stopped after `done` of its rows (from --skip on): what is
// stored and the --skip that goes on from there. `dropped` says which rows
// the server drops rather than stores.
std::string ResumeText(const LogOptions& opt, const std::vector<BatchRow>& rows, size_t done,
                       const std::vector<bool>& dropped) {
  size_t stored = 0;
  for (size_t i = 0; i < done; ++i) stored += !dropped[i];
  std::string text = std::to_string(stored) + (stored == 1 ? " entry" : " entries") + " stored";
  if (done > 0) text += " (up to line " + std::to_string(rows[done - 1].line) + ")";
  if (done < rows.size()) {
    text += "; 'kxlog log --batch " + opt.batch + " --skip " + std::to_string(opt.skip + done) +
            "' goes on from line " + std::to_string(rows[done].line);
  }
  return text;
}

// A row of a batch with its category and event resolved.
struct Resolved {
  LONG category = 0;
  LONG event = 0;
  bool byName = false;  // both were given as names
};

// The closing lines of a batch: why rows were dropped, and how many went in.
void ReportWritten(size_t rows, size_t dropped, const std::vector<std::string>& dropNotes) {
  for (const std::string& note : dropNotes) {
    std::cerr << "kxlog: warning: " << note << ": the server drops such rows\n";
  }
  const size_t written = rows - dropped;
  std::cout << written << (written == 1 ? " entry" : " entries") << " written";
  if (dropped > 0) std::cout << ", " << dropped << " dropped by the server";
  std::cout << "\n";
}

int LogBatch(const LogOptions& opt) {
  const std::string where = opt.batch == "-" ? "standard input" : opt.batch;
  std::string error;
  std::vector<BatchRow> rows;
  if (!ReadBatchRows(opt, where, &rows, &error)) return BatchFailure(error);

  Session session;
  if (!session.Open(&error)) return Fail(error);

  // Every name is resolved before anything is written, so that a mistake
  // anywhere stores nothing.
  std::vector<Resolved> resolved(rows.size());
  std::map<std::pair<LONG, LONG>, std::string> dropReasons;
  size_t dropped = 0;
  std::vector<bool> droppedRow(rows.size());
  std::vector<std::string> dropNotes;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto cat = session.catalogue.Category(rows[i].category, &error);
    auto event = cat ? session.catalogue.Event(*cat, rows[i].event, &error) : std::nullopt;
    if (!cat || !event) {
      return Fail(where + ": line " + std::to_string(rows[i].line) + ": " + error +
                  "; nothing written");
    }
    resolved[i] = {*cat, *event,
                   !AsIdentifier(rows[i].category) && !AsIdentifier(rows[i].event)};
    auto [it, added] = dropReasons.try_emplace({*cat, *event});
    if (added) {
      it->second = session.catalogue.WhyDropped(session.Switches(), *cat, *event);
      if (!it->second.empty()) {
        dropNotes.push_back(it->second + " (first on line " + std::to_string(rows[i].line) + ")");
      }
    }
    droppedRow[i] = !it->second.empty();
    if (!it->second.empty()) ++dropped;
  }

  if (opt.startsLogbook) {
    if (dropped == rows.size()) {
      return Fail(where + ": the server would drop every row and start no logbook; "
                  "nothing written");
    }
    if (!session.StartLogbook(opt.newFile, &error)) return Fail(error);
  }

  OwnedVariant user, machine;
  Progress progress(rows.size());
  for (size_t from = 0; from < rows.size(); from += opt.chunk) {
    TestInterrupt(from / opt.chunk);
    if (InterruptGuard::Interrupted()) {
      progress.Finish();
      std::cerr << "kxlog: interrupted: " << ResumeText(opt, rows, from, droppedRow) << "\n";
      return InterruptGuard::ExitCode();
    }
    const size_t to = std::min(rows.size(), from + opt.chunk);
    // The server takes categories and events either both as names or both
    // as identifiers: names only when the whole chunk gives names.
    bool byName = true;
    for (size_t i = from; i < to; ++i) byName = byName && resolved[i].byName;
    std::vector<std::string> catNames, eventNames, texts, params1;
    std::vector<LONG> catIds, eventIds, params2;
    std::vector<DATE> stamps;
    for (size_t i = from; i < to; ++i) {
      if (byName) {
        catNames.push_back(rows[i].category);
        eventNames.push_back(rows[i].event);
      } else {
        catIds.push_back(resolved[i].category);
        eventIds.push_back(resolved[i].event);
      }
      stamps.push_back(rows[i].time);
      texts.push_back(rows[i].text);
      params1.push_back(rows[i].param1);
      params2.push_back(rows[i].param2);
    }
    BatchArgument arg(opt.party ? 8 : 6);
    arg.PutArray(0, byName ? VT_BSTR : VT_I4, byName ? StringArray(catNames) : ValueArray(VT_I4, catIds));
    arg.PutArray(1, byName ? VT_BSTR : VT_I4,
                 byName ? StringArray(eventNames) : ValueArray(VT_I4, eventIds));
    arg.PutArray(2, VT_DATE, ValueArray(VT_DATE, stamps));
    arg.PutArray(3, VT_BSTR, StringArray(texts));
    arg.PutArray(4, VT_BSTR, StringArray(params1));
    arg.PutArray(5, VT_I4, ValueArray(VT_I4, params2));
    if (opt.party) {
      arg.PutText(6, opt.user);
      arg.PutText(7, opt.machine);
    }

    HRESULT hr = session.logging->Log(session.cookie(), 0, 0, 0, nullptr, nullptr, 0, arg.get());
    if (hr != S_OK) {
      progress.Finish();
      return Fail(where + ": lines " + std::to_string(rows[from].line) + " to " +
                  std::to_string(rows[to - 1].line) + ": " + ResultText(hr) + "; " +
                  ResumeText(opt, rows, from, droppedRow));
    }
    progress.Update(to);
  }
  progress.Finish();
  ReportWritten(rows.size(), dropped, dropNotes);
  return opt.startsLogbook ? session.ConfirmLogbook(opt.newFile) : 0;
}

// An entry as POST /v1/entries takes it: category and event by identifier
// (resolved here, as the local command does), the time as the daemon's
// local time.
nlohmann::json EntryJson(const BatchRow& row, const Resolved& r) {
  nlohmann::json j = {{"category", r.category}, {"event", r.event}, {"text", row.text},
                      {"param1", row.param1}, {"param2", row.param2}};
  if (row.time != 0) j["time"] = IsoOf(row.time);
  return j;
}

// kxlog --url log: the same checks and messages as the local command, with
// the catalogue and its switches as kxlogd lists them; the entries go in
// POST /v1/entries, --chunk to a request.
int RemoteLog(const LogOptions& opt) {
  if (opt.party) {
    return UsageError("--user and --machine: kxlogd writes entries as its own client; " + NoCounterpart());
  }
  const bool batch = !opt.batch.empty();
  const std::string where = opt.batch == "-" ? "standard input" : opt.batch;
  std::vector<BatchRow> rows;
  std::string error;
  if (batch) {
    if (!ReadBatchRows(opt, where, &rows, &error)) return BatchFailure(error);
  } else {
    if (opt.category.empty() || opt.event.empty()) {
      return UsageError("log needs CATEGORY and EVENT, or --batch FILE");
    }
    BatchRow row;
    if (std::string why; !opt.time.empty() && !ParseExistingLocalTime(opt.time, &row.time, &why)) {
      return UsageError("--time " + opt.time + " " + why);
    }
    row.category = opt.category;
    row.event = opt.event;
    row.text = opt.text;
    row.param1 = opt.param1;
    row.param2 = opt.param2;
    rows.push_back(std::move(row));
  }
  auto client = RemoteClient::Open(&error);
  if (!client) return Fail(error);
  nlohmann::json answer;
  if (!client->Get("/v1/catalogue", &answer, &error)) return Fail(error);
  CatalogueView catalogue;
  if (!catalogue.Load(answer)) return Fail("kxlogd answered GET /v1/catalogue in a form kxlog cannot read");
  const CatalogueView::EnabledCheck switches = catalogue.ListedSwitches();

  std::vector<Resolved> resolved(rows.size());
  std::map<std::pair<LONG, LONG>, std::string> dropReasons;
  std::vector<std::string> dropNotes;
  size_t dropped = 0;
  std::vector<bool> droppedRow(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto cat = catalogue.Category(rows[i].category, &error);
    auto event = cat ? catalogue.Event(*cat, rows[i].event, &error) : std::nullopt;
    if (!cat || !event) {
      if (!batch) return Fail(error);
      return Fail(where + ": line " + std::to_string(rows[i].line) + ": " + error +
                  "; nothing written");
    }
    resolved[i] = {*cat, *event, false};
    auto [it, added] = dropReasons.try_emplace({*cat, *event});
    if (added) {
      it->second = catalogue.WhyDropped(switches, *cat, *event);
      if (!it->second.empty() && batch) {
        dropNotes.push_back(it->second + " (first on line " + std::to_string(rows[i].line) + ")");
      }
    }
    droppedRow[i] = !it->second.empty();
    if (!it->second.empty()) ++dropped;
  }

  if (opt.startsLogbook) {
    if (dropped == rows.size()) {
      return Fail(batch ? where + ": the server would drop every row and start no logbook; "
                                  "nothing written"
                        : dropReasons.begin()->second +
                              ": the server would drop the entry and start no logbook; "
                              "nothing written");
    }
    // Through the daemon that serves this project the logbook is gone on in
    // when it exists, as the server in this process would; a daemon named
    // by --url refuses it.
    nlohmann::json start = {{"name", opt.newFile}};
    if (RemoteUrl().empty()) start["continue"] = true;
    if (!client->Call("POST", "/v1/logbooks", start, &answer, &error)) {
      return Fail("cannot start the logbook \"" + opt.newFile + "\": " + error +
                  "; nothing written");
    }
  }

  if (!batch) {
    if (!client->Call("POST", "/v1/entries", EntryJson(rows[0], resolved[0]), &answer, &error)) {
      return Fail(error);
    }
    if (dropped > 0) {
      std::cerr << "kxlog: warning: " << dropReasons.begin()->second << ": the server drops the entry\n";
      return 0;
    }
    std::cout << "entry written: " << catalogue.Describe(resolved[0].category, resolved[0].event)
              << "\n";
  } else {
    Progress progress(rows.size());
    for (size_t from = 0; from < rows.size(); from += opt.chunk) {
      TestInterrupt(from / opt.chunk);
      if (InterruptGuard::Interrupted()) {
        progress.Finish();
        std::cerr << "kxlog: interrupted: " << ResumeText(opt, rows, from, droppedRow) << "\n";
        return InterruptGuard::ExitCode();
      }
      const size_t to = std::min(rows.size(), from + opt.chunk);
      nlohmann::json body = nlohmann::json::array();
      for (size_t i = from; i < to; ++i) body.push_back(EntryJson(rows[i], resolved[i]));
      if (!client->Call("POST", "/v1/entries", body, &answer, &error)) {
        progress.Finish();
        return Fail(where + ": lines " + std::to_string(rows[from].line) + " to " +
                    std::to_string(rows[to - 1].line) + ": " + error + "; " +
                    ResumeText(opt, rows, from, droppedRow));
      }
      progress.Update(to);
    }
    progress.Finish();
    ReportWritten(rows.size(), dropped, dropNotes);
  }
  if (!opt.startsLogbook) return 0;
  // As locally: the entries must have gone into the logbook asked for.
  if (!client->Get("/v1/logbooks", &answer, &error)) return Fail(error);
  std::string current;
  if (answer.is_object() && answer["logbooks"].is_array()) {
    for (const nlohmann::json& b : answer["logbooks"]) {
      if (b.value("current", false) && b["name"].is_string()) current = b["name"].get<std::string>();
    }
  }
  if (current != opt.newFile) {
    return Fail("the entries went into the logbook " + current + ", not " + opt.newFile +
                " (does the FileName setting name logbooks?)");
  }
  std::cout << "current logbook: " << opt.newFile << "\n";
  return 0;
}

int Log(const LogOptions& opt) {
  if (BatchEncoding e; !ParseBatchEncoding(opt.encoding, &e)) {
    return UsageError("--encoding " + opt.encoding + " is none of utf-8, cp1252, latin1");
  }
  if (!UsesDaemon() && opt.batch.empty() && (opt.category.empty() || opt.event.empty())) {
    return UsageError("log needs CATEGORY and EVENT, or --batch FILE");
  }
  // Arguments in another code page (a terminal that is not UTF-8) would be
  // stored as replacement characters.
  for (const auto& [name, value] : {std::pair{"TEXT", &opt.text}, std::pair{"--param1", &opt.param1},
                                    std::pair{"CATEGORY", &opt.category}, std::pair{"EVENT", &opt.event}}) {
    if (const size_t at = kx::InvalidUtf8At(*value); at != std::string::npos) {
      return Fail(std::string(name) + ": byte " + std::to_string(at + 1) +
                  " is no UTF-8; nothing written");
    }
  }
  // From the start of a batch on: Ctrl-C while it is read stores nothing.
  std::optional<InterruptGuard> interrupt;
  if (!opt.batch.empty()) interrupt.emplace();
  if (UsesDaemon()) return RemoteLog(opt);
  return opt.batch.empty() ? LogOne(opt) : LogBatch(opt);
}

// The last-file marker: FF FE and the name in UTF-16LE. nullopt when there
// is none; *error when it cannot be read or names no logbook.
std::optional<std::string> ReadMarker(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0 || bytes.size() % 2 != 0) {
    *error = path + " is no logbook marker";
    return std::nullopt;
  }
  std::u16string name;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    name.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  while (!name.empty() && (name.back() == u'\0' || name.back() == u'\r' || name.back() == u'\n')) {
    name.pop_back();
  }
  if (name.empty()) return std::nullopt;
  // A name becomes part of a path: one component only.
  if (name == u"." || name == u".." || name.find_first_of(u"/\\", 0) != std::u16string::npos ||
      name.find(u'\0') != std::u16string::npos) {
    *error = path + " names no logbook";
    return std::nullopt;
  }
  return kx::Utf16ToUtf8(name);
}

using kxls::JoinPath;

int Current() {
  std::string error;
  auto config = ProjectConfig::Open(false, &error);
  if (!config) return Fail(error);
  const std::u16string project = kx::Utf8ToUtf16(config->identifier());
  std::u16string version = kx::Utf8ToUtf16(config->ReadOr("Global", "ProjectVersion", ""));
  std::u16string customer = kx::Utf8ToUtf16(config->ReadOr("Global", "Customer", ""));

  // The marker lives in the project's data directory, as the server derives
  // it.
  std::u16string projectDir, dataDir;
  kxcfg::ReadProjectValue(project, u"Path", u"", &projectDir);
  if (kxcfg::ReadProjectValue(project, u"DataPath", u"", &dataDir) > 0 && !dataDir.empty()) {
    kxcfg::ExpandPathMacros(project, &version, &customer, &dataDir);
  } else {
    dataDir = projectDir;
  }
  const std::string marker =
      kx::Utf16ToUtf8(JoinPath(dataDir, kxcfg::ProjectNameOf(project) + u"_LogbookLF.KXY"));
  std::optional<std::string> name = ReadMarker(marker, &error);
  if (!error.empty()) return Fail(error);
  if (!name) {
    // No marker yet: the server may know more.
    auto server = RunningLogServer::Start(&error);
    kx::ComPtr<IKXHistoricalLogs> logs;
    kx::BStr current;
    if (server && SUCCEEDED(server->Query(IID_IKXHistoricalLogs, &logs)) &&
        logs->GetCurrentLogFile(current.Put()) == S_OK && !current.view().empty()) {
      name = current.Utf8();
    }
  }
  if (!name) return Fail("no logbook has been opened in " + config->identifier() + " yet");

  std::cout << *name << "\n";
  if (!config->UsesServerStore()) {
    std::u16string logPath = kx::Utf8ToUtf16(
        config->ReadOr("log_server", "LogPath", kx::Utf16ToUtf8(projectDir)));
    kxcfg::ExpandPathMacros(project, &version, &customer, &logPath);
    std::cout << kx::Utf16ToUtf8(JoinPath(logPath, kx::Utf8ToUtf16(*name) + u".KXL")) << "\n";
  }
  return 0;
}

}  // namespace

void AddLogCommands(CLI::App& app, Runner* runner) {
  auto opt = std::make_shared<LogOptions>();
  CLI::App* log = app.add_subcommand(
      "log", "write one entry, or a CSV batch, through the log server");
  std::vector<CLI::Option*> single = {
      log->add_option("CATEGORY", opt->category, "category: identifier or name"),
      log->add_option("EVENT", opt->event, "event: number or name"),
      log->add_option("TEXT", opt->text, "the entry's text"),
      log->add_option("--param1", opt->param1, "string parameter"),
      log->add_option("--param2", opt->param2, "integer parameter (32 bits)"),
      log->add_option("--time", opt->time,
                      "local time stamp YYYY-MM-DDTHH:MM:SS[.fff] (default: now)"),
  };
  CLI::Option* user = log->add_option("--user", opt->user, "the user the entries name");
  CLI::Option* machine =
      log->add_option("--machine", opt->machine, "the machine the entries name");
  user->needs(machine);
  machine->needs(user);
  CLI::Option* batch = log->add_option("--batch", opt->batch,
                                       "CSV file (or - for standard input) with the header "
                                       "category,event,time,text,param1,param2");
  for (CLI::Option* o : single) batch->excludes(o);
  log->add_option("--chunk", opt->chunk, "rows per call in a batch (default 1000)")
      ->check(CLI::Range(1, 100000));
  log->add_option("--encoding", opt->encoding,
                  "what the batch is written in: utf-8 (the default; other bytes are refused), "
                  "cp1252 or latin1")
      ->needs(batch);
  log->add_option("--skip", opt->skip,
                  "leave out the batch's first N entries (those an interrupted run stored)")
      ->needs(batch);
  CLI::Option* newFile = log->add_option("--new-file", opt->newFile,
                  "start the logbook NAME with these entries (or continue it, if it exists); "
                  "later runs continue it; needs PageEvent 5 (Never)");
  log->callback([runner, opt, user, newFile] {
    opt->party = user->count() > 0;
    opt->startsLogbook = newFile->count() > 0;
    *runner = [opt] { return Log(*opt); };
  });

  app.add_subcommand("current", "the current logbook: its name and, for files, its path")
      ->callback([runner] { *runner = Current; });
}

}  // namespace kxlog
