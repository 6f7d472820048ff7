// The log server as kxlogd hosts it: created through the platform and
// started once for the life of the daemon, then driven only through its
// published interfaces. Callable from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/note_history.h"
#include "kestrix/seal_verify.h"
#include "log_server_client.h"
#include "request_parsing.h"

namespace kxlogd {

// An answer of the service: ok, or the HTTP status with a message, the
// field it concerns and the server's result code where there is one.
struct Outcome {
  int status = 200;
  std::string message, field;
  std::optional<HRESULT> hresult;
  bool ok() const { return status < 300; }
  static Outcome Ok(int status = 200) { return {status, "", "", std::nullopt}; }
  static Outcome Error(int status, std::string message, std::string field = "",
                       std::optional<HRESULT> hr = std::nullopt) {
    return {status, std::move(message), std::move(field), hr};
  }
};

struct EntryRow {
  Cursor key;  // time, logbook, id
  LONG category = 0, event = 0, param2 = 0;
  std::string categoryName, eventName, user, machine, text, param1;
  std::string reference;  // the text as stored when it names the text server's texts ("$5001|..")
  bool hasNotes = false;
};

struct LogbookInfo {
  std::string name;
  DATE first = 0, last = 0;
  bool current = false;
};

struct CatalogueEvent {
  LONG id = 0;
  std::string name;
  bool enabled = false;
};
struct CatalogueCategory {
  LONG id = 0;
  std::string name;
  bool enabled = false;
  std::vector<CatalogueEvent> events;
};

struct NoteInfo {
  LONG id = 0;
  std::string user, text;
  DATE time = 0;
};
struct NoteVersion {
  LONG version = 0;
  int kind = 0;  // added, changed, removed
  std::string user, reason, oldText, newText;
  DATE time = 0;
};

// The filters of a query, resolved to the catalogue's numbers, as the
// server applies them; for entries the daemon sees without a query (the
// live tail).
struct EntryFilter {
  std::vector<std::string> logbooks;
  std::vector<LONG> categories, events;
  std::string user, machine, text;
  DATE from = 0, to = 0;  // 0: open
  bool Matches(const EntryRow& row) const;
};

class LogService {
 public:
  static std::unique_ptr<LogService> Start(std::string* error);
  ~LogService();

  // Stores the entries as written by `user` (one call of the batch form
  // for each run of entries that name the same machine); an entry without
  // a machine names `machine` (empty: the server's own). *stored is how
  // many the catalogue lets through.
  Outcome Log(const std::vector<EntryInput>& entries, const std::string& user,
              const std::string& machine, size_t* stored);
  // One page of the query: at most q.limit rows after q.after in the order
  // of CompareEntries; *more when the range may hold more after the last.
  Outcome Page(const EntryQuery& q, std::vector<EntryRow>* rows, bool* more);
  // The entry a cursor names, or 404.
  Outcome Entry(const Cursor& c, EntryRow* row);
  Outcome Logbooks(std::vector<LogbookInfo>* out);
  // Starts the logbook `name` with the next entry; 409 when it exists.
  // Starts the logbook `name`; one that exists is refused (409) unless
  // continueExisting, then *continued and it is gone on in.
  Outcome NewLogbook(const std::string& name, bool continueExisting = false, bool* continued = nullptr);
  Outcome Catalogue(std::vector<CatalogueCategory>* out);
  // Switches logging of a category (event empty) or one of its events.
  Outcome Switch(const std::string& category, const std::string& event, bool on);

  // Entries per hour or day (local time) in the query's range and filters;
  // walks the range page by page, so memory stays bounded.
  Outcome Histogram(const EntryQuery& q, bool byDay, std::vector<std::pair<DATE, size_t>>* buckets,
                    size_t* total);
  Outcome Filter(const EntryQuery& q, EntryFilter* out);
  // The text of an entry read in another language (a reference only).
  void Localize(EntryRow* row, uint32_t language);
  // Every entry of every logbook in [from, to], in the order of CompareEntries.
  Outcome Recent(DATE from, DATE to, std::vector<EntryRow>* rows);

  // Notes on the entry a cursor names; 404 when there is no such entry (or
  // note of that entry).
  Outcome Notes(const Cursor& c, std::vector<NoteInfo>* out);
  Outcome AddNote(const Cursor& c, const std::string& user, const std::string& text, LONG* id);
  Outcome ChangeNote(const Cursor& c, LONG id, const std::string& user, const std::string& text,
                     const std::string& reason);
  Outcome RemoveNote(const Cursor& c, LONG id, const std::string& user, const std::string& reason);
  Outcome NoteHistory(const Cursor& c, LONG id, std::vector<NoteVersion>* out);

  // The seal chain's head now, as the server gives it (a JSON object); 404
  // when sealing is off or nothing is sealed yet.
  Outcome SealHead(std::string* json);

 private:
  HRESULT LogRun(const std::vector<EntryInput>& entries, const std::vector<LONG>& cats,
                 const std::vector<LONG>& events, size_t begin, size_t end, const std::string& user,
                 const std::string& machine);
  LogService() = default;
  // One GetLogData2 over [from, to] (widened by the server) of one logbook
  // (empty: every logbook that overlaps).
  Outcome Query(const std::string& logbook, const std::vector<LONG>& cats,
                const std::vector<LONG>& events, const std::string& user,
                const std::string& machine, DATE from, DATE to, std::vector<EntryRow>* rows);
  Outcome Resolve(const EntryQuery& q, std::vector<LONG>* cats, std::vector<LONG>* events);
  // Names of category and event, and the text of a reference in `language`.
  void Name(EntryRow* row, uint32_t language = 1033);
  bool Exists(const std::string& name, std::optional<bool>* exists, Outcome* failure);
  // The kernel client a user's note changes go through, made on first use.
  ULONG NoteCookie(const std::string& user);
  Outcome NoteOfEntry(const Cursor& c, LONG id);

  std::unique_ptr<kxlog::RunningLogServer> server_;
  std::unique_ptr<kxlog::KernelClient> client_;  // ends before the server
  kx::ComPtr<IKXLogging> logging_;
  kx::ComPtr<IKXLogConfig> config_;
  kx::ComPtr<IKXHistoricalLogs2> logs_;
  kx::ComPtr<IConnectionPoint> events_;
  kx::ComPtr<IKXTextServer2> texts_;  // none: references stay as stored
  kx::ComPtr<IKXHistoricalLogNotes> notes_;
  kx::ComPtr<IKXLogNoteHistory> noteHistory_;
  kx::ComPtr<IKXLogSealChain> sealChain_;
  std::mutex notersMu_;
  std::map<std::string, std::unique_ptr<kxlog::KernelClient>> noters_;
  std::mutex namesMu_;
  std::map<std::pair<LONG, LONG>, std::string> names_;  // (cat, -1) for categories
};

}  // namespace kxlogd
