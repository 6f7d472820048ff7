// kxlog notes: notes on logbook entries through IKXHistoricalLogNotes, and
// their versions through IKXLogNoteHistory. The author of a note, and the
// user who changes or removes one, is the user the kernel knows for this
// client: the account that runs the tool, or --user.
#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "kestrix/note_history.h"
#include "kx/bstr.h"
#include "kx/oleauto.h"
#include "batch_input.h"
#include "kx/utf.h"
#include "log_server_client.h"
#include "output_format.h"
#include "remote_client.h"

namespace kxlog {
namespace {

// Filled in by the command-line parser; each notes subcommand owns its own instance, and each
// command function reads only the fields its subcommand defines.
struct NotesOptions {
  std::string logbook;
  long entry = 0;
  bool entryGiven = false;
  long note = 0;
  std::string text, user, from, to, time, reason, format = "table";
  // An explicit --user counts even when its value is empty; the daemon path refuses it, while the
  // local path hands it to KernelClient.
  bool userGiven = false;  // add, change, remove: --user was given
};

// One note in the shape that both the local listing and the daemon listing produce, so that both
// can share the filtering and PrintNotes.
struct NoteRow {
  LONG id = 0, entry = 0;
  DATE date = 0;
  std::string user, text;
};

// One version of a note as 'notes history' prints it.
struct Version {
  // time is already formatted: added versions show local ISO time, and changes and removals carry
  // a trailing "Z".
  LONG version, entry;
  tagNOTE_VERSION_KIND kind;
  std::string time, user, reason, oldText, newText;
};

// Declared here because the command functions above their definitions call them.
void PrintNotes(const std::vector<NoteRow>& rows, const std::string& format);
int RemoteAdd(const NotesOptions& opt);
int RemoteList(const NotesOptions& opt);
int RemoteChange(const NotesOptions& opt, bool remove);
int RemoteHistory(const NotesOptions& opt);
void PrintHistory(long note, const std::vector<Version>& rows, const std::string& format);


// An empty name stands for the current logbook, matching how the server interprets an empty
// logbook argument.
std::string LogbookText(const std::string& logbook) {
  return logbook.empty() ? "the current logbook" : "logbook \"" + logbook + "\"";
}

// The server's notes interface; null after printing why.
kx::ComPtr<IKXHistoricalLogNotes> NotesOf(const RunningLogServer& server) {
  kx::ComPtr<IKXHistoricalLogNotes> notes;
  // Fail prints the message; the null pointer that is returned tells the caller to exit with 1.
  if (FAILED(server.Query(IID_IKXHistoricalLogNotes, &notes))) {
    Fail("the log server offers no notes interface");
  }
  return notes;
}

// Takes the arrays of a listing; entries may be null (GetLogNotes).
std::vector<NoteRow> Take(LONG count, LONG* ids, LONG* entries, BSTR* users, DATE* dates,
                          BSTR* texts, LONG entry) {
  std::vector<NoteRow> rows;
  // Converts the text of each row to UTF-8 and frees its BSTRs; after that the arrays belong to no
  // one but the loop below.
  for (LONG i = 0; i < count; ++i) {
    NoteRow r;
    r.id = ids[i];
    r.entry = entries ? entries[i] : entry;
    r.date = dates[i];
    r.user = kx::BstrToUtf8(users[i]);
    r.text = kx::BstrToUtf8(texts[i]);
    SysFreeString(users[i]);
    SysFreeString(texts[i]);
    rows.push_back(std::move(r));
  }
  // All five arrays are freed even when entries is null, since CoTaskMemFree accepts a null
  // pointer.
  for (void* a : std::initializer_list<void*>{ids, entries, users, dates, texts}) CoTaskMemFree(a);
  return rows;
}

int Add(const NotesOptions& opt) {
  // When a daemon serves the project, the command goes through it and starts no server of its own.
  if (UsesDaemon()) return RemoteAdd(opt);
  DATE stamp = 0;
  std::string why;
  // --time is checked before the server starts, so bad input costs a usage error (2) and nothing
  // else; without --time the stamp stays 0.
  if (!opt.time.empty() && !ParseWhen(opt.time, &stamp, &why)) {
    return UsageError("--time " + opt.time + " " + why);
  }
  std::string error;
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  auto notes = NotesOf(*server);
  if (!notes) return 1;
  // The client stays registered until the end of the function, which covers the AddLogNote call
  // that uses its cookie.
  KernelClient client(KernelClient::kForNotes, opt.user);
  kx::BStr logbook(opt.logbook), text(opt.text);
  LONG id = 0;
  const HRESULT hr = notes->AddLogNote(client.cookie(), logbook.get(), static_cast<LONG>(opt.entry),
                                       stamp, text.get(), &id);
  // S_FALSE means the logbook could not be opened or the entry does not exist, so it is reported
  // as such rather than as a failure code.
  if (hr == S_FALSE) {
    return Fail(LogbookText(opt.logbook) + " cannot be opened or has no entry " +
                std::to_string(opt.entry));
  }
  if (hr != S_OK) return Fail("AddLogNote answered " + HexResult(hr));
  // S_OK with a zero number means the call went through but the store stored nothing.
  if (id == 0) return Fail("the store refused the note (the server's reports say why; try -v)");
  std::cout << "note " << id << " added to entry " << opt.entry << " of "
            << LogbookText(opt.logbook) << "\n";
  return 0;
}

int List(const NotesOptions& opt) {
  if (UsesDaemon()) return RemoteList(opt);
  DATE from = 0, to = 0;
  std::string error;
  // Parses --from and --to into DATEs (0 when absent) and validates --format before any server
  // starts.
  if (!ParseListingOptions(opt.from, opt.to, opt.format, &from, &to, &error)) return UsageError(error);
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  auto notes = NotesOf(*server);
  if (!notes) return 1;
  kx::BStr logbook(opt.logbook), user(opt.user);
  LONG *ids = nullptr, *entries = nullptr, count = 0;
  BSTR *users = nullptr, *texts = nullptr;
  DATE* dates = nullptr;
  std::vector<NoteRow> rows;
  // GetLogNotes takes no author or time filter, so for a single entry those filters are applied
  // here after reading.
  if (opt.entryGiven) {
    const LONG entry = static_cast<LONG>(opt.entry);
    const HRESULT hr = notes->GetLogNotes(logbook.get(), entry, &ids, &users, &dates, &texts, &count);
    if (hr != S_OK) return Fail("the notes of " + LogbookText(opt.logbook) + " cannot be read (" + HexResult(hr) + ")");
    rows = Take(count, ids, nullptr, users, dates, texts, entry);
    // One entry's listing has no selection of its own: the same rules apply here.
    std::erase_if(rows, [&](const NoteRow& r) {
      // An empty --user, or a from or to of 0, applies no bound; ASCII case is ignored, so --user
      // Ann also matches ann.
      return (!opt.user.empty() && !kx::EqualsIgnoreCase(r.user, opt.user)) ||
             (from != 0 && r.date < from) || (to != 0 && r.date > to);
    });
  } else {
    // For a whole logbook the server applies the author and time filters itself.
    const HRESULT hr = notes->GetLogFileNotes(logbook.get(), user.get(), from, to, &ids, &entries,
                                              &users, &dates, &texts, &count);
    if (hr != S_OK) return Fail("the notes of " + LogbookText(opt.logbook) + " cannot be read (" + HexResult(hr) + ")");
    // The entries array is present here, so the 0 passed as the fallback entry is never used.
    rows = Take(count, ids, entries, users, dates, texts, 0);
  }
  PrintNotes(rows, opt.format);
  return 0;
}

void PrintNotes(const std::vector<NoteRow>& rows, const std::string& format) {
  // JSON output is one object per line; the replace handler writes invalid UTF-8 in a text as
  // U+FFFD instead of throwing.
  if (format == "json") {
    for (const NoteRow& r : rows) {
      nlohmann::json j;
      j["note"] = r.id;
      j["entry"] = r.entry;
      j["time"] = IsoOf(r.date);
      j["user"] = r.user;
      j["text"] = r.text;
      std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return;
  }
  std::vector<std::vector<std::string>> table;
  for (const NoteRow& r : rows) {
    table.push_back({std::to_string(r.id), std::to_string(r.entry), IsoOf(r.date), r.user, r.text});
  }
  // Table and csv go through the shared printer, which receives the format as given.
  PrintTable({"note", "entry", "time", "user", "text"}, table, format);
}

// The server's note history; null when it keeps none (a server before it).
kx::ComPtr<IKXLogNoteHistory> HistoryOf(const RunningLogServer& server) {
  kx::ComPtr<IKXLogNoteHistory> history;
  // Reset makes sure the result is null whenever the query fails, so callers can test the pointer
  // alone.
  if (FAILED(server.Query(IID_IKXLogNoteHistory, &history))) history.Reset();
  return history;
}

// Changes and removals go through the history interface, which keeps who
// made them and why; a server without it is used the published way, unless
// a reason would be lost.
int Change(const NotesOptions& opt) {
  if (UsesDaemon()) return RemoteChange(opt, false);
  std::string error;
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  auto notes = NotesOf(*server);
  if (!notes) return 1;
  auto history = HistoryOf(*server);
  // A reason given to a server without history would be dropped silently, so the command refuses
  // instead.
  if (!history && !opt.reason.empty()) return Fail("the log server keeps no reasons for changes");
  KernelClient client(KernelClient::kForNotes, opt.user);
  kx::BStr logbook(opt.logbook), text(opt.text), reason(opt.reason);
  const LONG id = static_cast<LONG>(opt.note);
  // Only the history path passes the cookie, which is how the server learns who made the change;
  // the plain call carries no user.
  const HRESULT hr = history ? history->ChangeLogNoteWithReason(client.cookie(), logbook.get(), id,
                                                                text.get(), reason.get())
                             : notes->ChangeLogNote(logbook.get(), id, text.get());
  // S_FALSE is the server's answer for a note number the logbook does not have.
  if (hr == S_FALSE) return Fail(LogbookText(opt.logbook) + " has no note " + std::to_string(opt.note));
  if (hr != S_OK) return Fail("ChangeLogNote answered " + HexResult(hr));
  std::cout << "note " << opt.note << " of " << LogbookText(opt.logbook) << " changed\n";
  return 0;
}

int Remove(const NotesOptions& opt) {
  if (UsesDaemon()) return RemoteChange(opt, true);
  std::string error;
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  auto notes = NotesOf(*server);
  if (!notes) return 1;
  auto history = HistoryOf(*server);
  // As in Change, a reason is refused rather than lost when there is no history interface.
  if (!history && !opt.reason.empty()) return Fail("the log server keeps no reasons for removals");
  KernelClient client(KernelClient::kForNotes, opt.user);
  kx::BStr logbook(opt.logbook), reason(opt.reason);
  const LONG id = static_cast<LONG>(opt.note);
  const HRESULT hr = history ? history->RemoveLogNoteWithReason(client.cookie(), logbook.get(), id,
                                                                reason.get())
                             : notes->RemoveLogNote(logbook.get(), id);
  if (hr == S_FALSE) return Fail(LogbookText(opt.logbook) + " has no note " + std::to_string(opt.note));
  if (hr != S_OK) return Fail("RemoveLogNote answered " + HexResult(hr));
  std::cout << "note " << opt.note << " of " << LogbookText(opt.logbook) << " removed\n";
  return 0;
}

// Any value outside the three known kinds prints as "?".
const char* KindText(tagNOTE_VERSION_KIND kind) {
  switch (kind) {
    case NOTE_ADDED: return "added";
    case NOTE_CHANGED: return "changed";
    case NOTE_REMOVED: return "removed";
  }
  return "?";
}

// Every version of a note: version 1 is the note as added, at the time the
// note keeps (local time unless the server's UTC setting is on); each change
// or removal after it at its UTC time, printed with a "Z".
int History(const NotesOptions& opt) {
  if (UsesDaemon()) return RemoteHistory(opt);
  DATE from = 0, to = 0;
  std::string error;
  // The empty times are parsed only so that --format gets validated the same way as in the
  // listing.
  if (!ParseListingOptions("", "", opt.format, &from, &to, &error)) return UsageError(error);
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  auto history = HistoryOf(*server);
  if (!history) return Fail("the log server keeps no note history");
  kx::BStr logbook(opt.logbook);
  LONG *versions = nullptr, *entries = nullptr, count = 0;
  tagNOTE_VERSION_KIND* kinds = nullptr;
  BSTR *users = nullptr, *reasons = nullptr, *olds = nullptr, *news = nullptr;
  DATE* dates = nullptr;
  const HRESULT hr =
      history->GetLogNoteHistory(logbook.get(), static_cast<LONG>(opt.note), &versions, &kinds,
                                 &entries, &users, &dates, &reasons, &olds, &news, &count);
  if (hr != S_OK) {
    return Fail("the notes of " + LogbookText(opt.logbook) + " cannot be read (" +
                HexResult(hr) + ")");
  }
  std::vector<Version> rows;
  for (LONG i = 0; i < count; ++i) {
    // Only the added version keeps the note's own time without a suffix; every later version gets
    // "Z".
    rows.push_back({versions[i], entries[i], kinds[i],
                    IsoOf(dates[i]) + (kinds[i] == NOTE_ADDED ? "" : "Z"), kx::BstrToUtf8(users[i]),
                    kx::BstrToUtf8(reasons[i]), kx::BstrToUtf8(olds[i]), kx::BstrToUtf8(news[i])});
    // Each row's four BSTRs are freed as soon as they have been converted.
    for (BSTR b : {users[i], reasons[i], olds[i], news[i]}) SysFreeString(b);
  }
  for (void* a : std::initializer_list<void*>{versions, kinds, entries, users, dates, reasons,
                                              olds, news}) {
    CoTaskMemFree(a);
  }
  // No rows means the number names neither a note nor any history of one.
  if (rows.empty()) {
    return Fail(LogbookText(opt.logbook) + " has no note " + std::to_string(opt.note) +
                " and no history of one");
  }
  PrintHistory(opt.note, rows, opt.format);
  return 0;
}

void PrintHistory(long note, const std::vector<Version>& rows, const std::string& format) {
  if (format == "json") {
    for (const Version& v : rows) {
      nlohmann::json j;
      j["note"] = note;
      j["version"] = v.version;
      j["kind"] = KindText(v.kind);
      j["entry"] = v.entry;
      j["time"] = v.time;
      j["user"] = v.user;
      j["reason"] = v.reason;
      // What a version has no text for is null, not an empty text.
      j["old"] = v.kind == NOTE_ADDED ? nlohmann::json() : nlohmann::json(v.oldText);
      j["new"] = v.kind == NOTE_REMOVED ? nlohmann::json() : nlohmann::json(v.newText);
      std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return;
  }
  std::vector<std::vector<std::string>> table;
  for (const Version& v : rows) {
    table.push_back({std::to_string(v.version), KindText(v.kind), std::to_string(v.entry), v.time,
                     v.user, v.reason, v.oldText, v.newText});
  }
  PrintTable({"version", "kind", "entry", "time", "user", "reason", "old", "new"}, table,
             format);
}


// kxlog --url notes. The API reaches notes through the cursor of their
// entry, while the command names an entry by its ID in a logbook and a note
// by its number: the entries of the logbook are walked (those with notes,
// for a note) to find it. Author and time are the daemon's to set.
class RemoteNotes {
 public:
  // Opens the daemon connection and fixes the logbook name; with no --logbook, the current logbook
  // is asked for by name.
  bool Open(const NotesOptions& opt, std::string* error) {
    client_ = RemoteClient::Open(error);
    if (!client_) return false;
    logbook_ = opt.logbook;
    if (!logbook_.empty()) return true;
    // The current logbook, as the local server takes an empty name.
    nlohmann::json answer;
    if (!client_->Get("/v1/logbooks", &answer, error)) return false;
    if (answer.is_object() && answer["logbooks"].is_array()) {
      for (const nlohmann::json& b : answer["logbooks"]) {
        // If more than one logbook is marked current, the last one in the list wins.
        if (b.value("current", false) && b["name"].is_string()) logbook_ = b["name"].get<std::string>();
      }
    }
    if (logbook_.empty()) *error = "kxlogd names no current logbook; give --logbook";
    return !logbook_.empty();
  }

  // Calls `each(id, cursor, hasNotes)` for every entry of the logbook, in
  // order, until it returns false. False with *error when a page fails.
  template <typename Each>
  bool Walk(Each each, std::string* error) {
    std::string cursor;
    for (;;) {
      // Pages hold up to 10000 entries; each later request passes the cursor of the previous
      // page's "next".
      QueryParams p = {{"logbook", logbook_}, {"limit", "10000"}};
      if (!cursor.empty()) p.emplace_back("cursor", cursor);
      nlohmann::json answer;
      if (!client_->Get("/v1/entries" + QueryString(p), &answer, error)) return false;
      if (!answer.is_object() || !answer["entries"].is_array()) {
        *error = "kxlogd answered GET /v1/entries without entries";
        return false;
      }
      for (const nlohmann::json& e : answer["entries"]) {
        // Missing fields fall back to 0, an empty cursor and false; a false return from each stops
        // the walk, which still counts as success.
        if (!each(e.value("id", 0L), e.value("cursor", std::string()), e.value("hasNotes", false))) {
          return true;
        }
      }
      // The walk ends when there is no next cursor, or when a page is empty, so a "next" that
      // leads to nothing cannot loop forever.
      if (!answer["next"].is_string() || answer["entries"].empty()) return true;
      cursor = answer["next"].get<std::string>();
    }
  }

  // The cursor of entry `id`; empty when the logbook has none.
  bool FindEntry(long id, std::string* cursor, std::string* error) {
    cursor->clear();
    // Stops at the first entry with the ID; when none matches, the cursor stays cleared.
    return Walk([&](long entry, const std::string& c, bool) {
      if (entry == id) *cursor = c;
      return entry != id;
    }, error);
  }

  // The notes of one entry, in the form of the local listing.
  bool Notes(const std::string& cursor, long entry, std::vector<NoteRow>* rows, std::string* error) {
    nlohmann::json answer;
    // The cursor is URL-encoded because it becomes a path segment.
    if (!client_->Get("/v1/entries/" + UrlEncode(cursor) + "/notes", &answer, error)) return false;
    try {
      // Appends to rows without clearing them; a missing field or a wrong type throws from at() or
      // get(), and one such note fails the whole entry.
      for (const nlohmann::json& n : answer.at("notes")) {
        NoteRow r;
        r.id = n.at("id").get<LONG>();
        r.entry = static_cast<LONG>(entry);
        r.user = n.at("user").get<std::string>();
        r.text = n.at("text").get<std::string>();
        // Note times are read as local time into the same DATE form that the local listing uses.
        if (!ParseLocalTime(n.at("time").get<std::string>(), &r.date)) throw std::invalid_argument("time");
        rows->push_back(std::move(r));
      }
    } catch (const std::exception&) {
      *error = "kxlogd answered the notes of an entry in a form kxlog cannot read";
      return false;
    }
    return true;
  }

  // Every note of the logbook, or of one entry (entry > 0).
  bool AllNotes(long entry, std::vector<NoteRow>* rows, std::string* error) {
    bool ok = true;
    const bool walked = Walk([&](long id, const std::string& cursor, bool hasNotes) {
      // With entry > 0 every other entry is skipped, and the walk stops right after that entry;
      // with entry <= 0 it goes through the whole logbook.
      if (entry > 0 && id != entry) return true;
      if (hasNotes) ok = Notes(cursor, id, rows, error);
      // A failed notes request also stops the walk, and ok carries that failure out of the walk.
      return ok && entry <= 0;
    }, error);
    // The walk runs in entry order, so the notes are sorted by note number, e.g. notes 7 and 3
    // print as 3, 7.
    std::sort(rows->begin(), rows->end(), [](const NoteRow& a, const NoteRow& b) { return a.id < b.id; });
    return walked && ok;
  }

  // The cursor and ID of the entry that holds note `note`; empty when no
  // entry of the logbook does.
  bool FindNote(long note, std::string* cursor, long* entry, std::string* error) {
    cursor->clear();
    bool ok = true;
    const bool walked = Walk([&](long id, const std::string& c, bool hasNotes) {
      // Only entries flagged with notes cost a request.
      if (!hasNotes) return true;
      std::vector<NoteRow> notes;
      ok = Notes(c, id, &notes, error);
      for (const NoteRow& n : notes) {
        if (n.id == note) {
          *cursor = c;
          *entry = id;
        }
      }
      // The walk continues only while fetches succeed and the note has not yet been found.
      return ok && cursor->empty();
    }, error);
    return walked && ok;
  }

  RemoteClient& client() { return *client_; }
  const std::string& logbook() const { return logbook_; }

 private:
  std::unique_ptr<RemoteClient> client_;
  std::string logbook_;
};

int RefuseUser(const NotesOptions& opt) {
  // 0 lets the caller go on; any other value is the usage-error exit code to return.
  if (!opt.userGiven) return 0;
  return UsageError("--user: kxlogd keeps notes under its own client; " + NoCounterpart());
}

int RemoteAdd(const NotesOptions& opt) {
  if (int refused = RefuseUser(opt)) return refused;
  if (!opt.time.empty()) {
    // The daemon sets a note's time itself, so an explicit --time is refused rather than ignored.
    return UsageError("--time: kxlogd dates a note when it adds it; " + NoCounterpart());
  }
  RemoteNotes remote;
  std::string error, cursor;
  if (!remote.Open(opt, &error) || !remote.FindEntry(opt.entry, &cursor, &error)) return Fail(error);
  // An empty cursor after a successful walk means the logbook has no entry with that ID.
  if (cursor.empty()) {
    return Fail(LogbookText(opt.logbook) + " cannot be opened or has no entry " +
                std::to_string(opt.entry));
  }
  nlohmann::json answer;
  if (!remote.client().Call("POST", "/v1/entries/" + UrlEncode(cursor) + "/notes",
                            {{"text", opt.text}}, &answer, &error)) {
    return Fail(error);
  }
  // The note was added, but without an integer ID there is no number to report.
  if (!answer.is_object() || !answer["id"].is_number_integer()) {
    return Fail("kxlogd added the note but answered no number for it");
  }
  std::cout << "note " << answer["id"].get<long>() << " added to entry " << opt.entry << " of "
            << LogbookText(opt.logbook) << "\n";
  return 0;
}

int RemoteList(const NotesOptions& opt) {
  DATE from = 0, to = 0;
  std::string error;
  if (!ParseListingOptions(opt.from, opt.to, opt.format, &from, &to, &error)) return UsageError(error);
  RemoteNotes remote;
  std::vector<NoteRow> rows;
  if (!remote.Open(opt, &error) || !remote.AllNotes(opt.entryGiven ? opt.entry : 0, &rows, &error)) {
    return Fail(error);
  }
  // The selection the local server makes.
  std::erase_if(rows, [&](const NoteRow& r) {
    return (!opt.user.empty() && !kx::EqualsIgnoreCase(r.user, opt.user)) ||
           (from != 0 && r.date < from) || (to != 0 && r.date > to);
  });
  PrintNotes(rows, opt.format);
  return 0;
}

int RemoteChange(const NotesOptions& opt, bool remove) {
  if (int refused = RefuseUser(opt)) return refused;
  RemoteNotes remote;
  std::string error, cursor;
  long entry = 0;
  if (!remote.Open(opt, &error) || !remote.FindNote(opt.note, &cursor, &entry, &error)) {
    return Fail(error);
  }
  const std::string missing = LogbookText(opt.logbook) + " has no note " + std::to_string(opt.note);
  // An empty cursor means no entry of the logbook holds the note.
  if (cursor.empty()) return Fail(missing);
  std::string path = "/v1/entries/" + UrlEncode(cursor) + "/notes/" + std::to_string(opt.note);
  // Stays null for a removal, whose reason travels in the query string instead.
  nlohmann::json body = nullptr;
  if (remove) {
    if (!opt.reason.empty()) path += QueryString({{"reason", opt.reason}});
  } else {
    body = {{"text", opt.text}};
    if (!opt.reason.empty()) body["reason"] = opt.reason;
  }
  nlohmann::json answer;
  if (!remote.client().Call(remove ? "DELETE" : "PUT", path, body, &answer, &error)) {
    // A 404 on the call is reported as the same missing-note message that the search gives.
    return Fail(remote.client().status() == 404 ? missing : error);
  }
  std::cout << "note " << opt.note << " of " << LogbookText(opt.logbook)
            << (remove ? " removed\n" : " changed\n");
  return 0;
}

int RemoteHistory(const NotesOptions& opt) {
  DATE from = 0, to = 0;
  std::string error, cursor;
  if (!ParseListingOptions("", "", opt.format, &from, &to, &error)) return UsageError(error);
  RemoteNotes remote;
  long entry = 0;
  if (!remote.Open(opt, &error) || !remote.FindNote(opt.note, &cursor, &entry, &error)) {
    return Fail(error);
  }
  // A removed note is no longer listed under its entry, so the search finds no cursor for it; the
  // --local hint appears only when no --url was given.
  if (cursor.empty()) {
    return Fail(LogbookText(opt.logbook) + " has no note " + std::to_string(opt.note) +
                " (the history of a removed note is out of reach of kxlogd: it reaches notes "
                "through their entry" + std::string(RemoteUrl().empty() ? "; --local reads it in this process" : "") + ")");
  }
  nlohmann::json answer;
  if (!remote.client().Get("/v1/entries/" + UrlEncode(cursor) + "/notes/" +
                               std::to_string(opt.note) + "/history",
                           &answer, &error)) {
    return Fail(error);
  }
  std::vector<Version> rows;
  try {
    const nlohmann::json& versions = answer.at("versions");
    for (size_t i = 0; i < versions.size(); ++i) {
      const nlohmann::json& v = versions[i];
      const std::string kindText = v.at("kind").get<std::string>();
      // Any kind other than the three known ones throws, and the catch below turns that into one
      // read error.
      const tagNOTE_VERSION_KIND kind = kindText == "added"     ? NOTE_ADDED
                                        : kindText == "changed" ? NOTE_CHANGED
                                        : kindText == "removed" ? NOTE_REMOVED
                                                                : throw std::invalid_argument("kind");
      DATE time = 0;
      // Times are read as local time and then formatted again like the local listing, with "Z" for
      // every version but the added one.
      if (!ParseLocalTime(v.at("time").get<std::string>(), &time)) throw std::invalid_argument("time");
      // As the local listing shows them: the note's own time as it keeps
      // it, the times of changes and removals (kept in UTC) with a "Z".
      rows.push_back({v.at("version").get<LONG>(), static_cast<LONG>(entry), kind,
                      IsoOf(time) + (kind == NOTE_ADDED ? "" : "Z"), v.at("user").get<std::string>(),
                      v.at("reason").get<std::string>(), v.at("old").get<std::string>(),
                      v.at("new").get<std::string>()});
    }
  } catch (const std::exception&) {
    return Fail("kxlogd answered the history of a note in a form kxlog cannot read");
  }
  if (rows.empty()) {
    return Fail(LogbookText(opt.logbook) + " has no note " + std::to_string(opt.note) +
                " and no history of one");
  }
  PrintHistory(opt.note, rows, opt.format);
  return 0;
}

}  // namespace

void AddNotesCommands(CLI::App& app, Runner* runner) {
  // Exactly one of add, list, change, remove or history must follow notes.
  CLI::App* notes = app.add_subcommand("notes", "notes on logbook entries");
  notes->require_subcommand(1);
  // The upper bound is the largest LONG, so the static_cast<LONG> of an entry or note number keeps
  // its value.
  const auto range = CLI::Range(1L, 2147483647L);

  // The options sit in a shared_ptr because both the callback and the runner lambda it stores must
  // outlive this function.
  auto add = std::make_shared<NotesOptions>();
  CLI::App* a = notes->add_subcommand("add", "add a note to an entry (its id as 'kxlog query' shows it)");
  a->add_option("LOGID", add->entry, "the entry's id in its logbook")->required()->check(range);
  a->add_option("TEXT", add->text, "the note (cut to 1,020 characters)")->required();
  a->add_option("--logbook", add->logbook, "the entry's logbook (default: the current one)");
  CLI::Option* addUser = a->add_option(
      "--user", add->user, "the author as the kernel knows this client (default: your account)");
  a->add_option("--time", add->time, "the note's time: local ISO time or -2h etc. (default: now)");
  // The callback runs during parsing and only stores the runner; main calls it after parsing is
  // done.
  a->callback([runner, add, addUser] {
    add->userGiven = addUser->count() > 0;
    *runner = [add] { return Add(*add); };
  });

  auto list = std::make_shared<NotesOptions>();
  CLI::App* l = notes->add_subcommand("list", "list the notes of a logbook or of one entry");
  l->add_option("--logbook", list->logbook, "the logbook (default: the current one)");
  CLI::Option* entry =
      l->add_option("--entry", list->entry, "only the notes of this entry")->check(range);
  l->add_option("--user", list->user, "only notes of this author (ASCII case ignored)");
  l->add_option(
      "--from", list->from,
      "local time YYYY-MM-DDTHH:MM:SS, a span back (-2h, -1d), now, today, yesterday or tomorrow");
  l->add_option("--to", list->to, "the same kinds of time as --from");
  l->add_option("--format", list->format, "table, csv or json (JSON lines)");
  l->callback([runner, list, entry] {
    // Tells an explicit --entry apart from the default 0, which List would otherwise treat as a
    // whole-logbook listing.
    list->entryGiven = entry->count() > 0;
    *runner = [list] { return List(*list); };
  });

  auto change = std::make_shared<NotesOptions>();
  CLI::App* c = notes->add_subcommand("change", "replace a note's text (author and time stay)");
  c->add_option("NOTEID", change->note, "the note's number")->required()->check(range);
  c->add_option("TEXT", change->text, "the new text")->required();
  c->add_option("--logbook", change->logbook, "the note's logbook (default: the current one)");
  c->add_option("--reason", change->reason, "why, kept in the note's history");
  CLI::Option* changeUser = c->add_option("--user", change->user,
                "who changes it, as the kernel knows this client (default: your account)");
  c->callback([runner, change, changeUser] {
    change->userGiven = changeUser->count() > 0;
    *runner = [change] { return Change(*change); };
  });

  auto remove = std::make_shared<NotesOptions>();
  CLI::App* r = notes->add_subcommand("remove", "remove a note");
  r->add_option("NOTEID", remove->note, "the note's number")->required()->check(range);
  r->add_option("--logbook", remove->logbook, "the note's logbook (default: the current one)");
  r->add_option("--reason", remove->reason, "why, kept in the note's history");
  CLI::Option* removeUser = r->add_option("--user", remove->user,
                "who removes it, as the kernel knows this client (default: your account)");
  r->callback([runner, remove, removeUser] {
    remove->userGiven = removeUser->count() > 0;
    *runner = [remove] { return Remove(*remove); };
  });

  auto history = std::make_shared<NotesOptions>();
  CLI::App* h = notes->add_subcommand(
      "history", "every version of a note: who, when, why, old and new text");
  h->add_option("NOTEID", history->note, "the note's number")->required()->check(range);
  h->add_option("--logbook", history->logbook, "the note's logbook (default: the current one)");
  h->add_option("--format", history->format, "table, csv or json (JSON lines)");
  // History takes no --user, so its userGiven stays false.
  h->callback([runner, history] { *runner = [history] { return History(*history); }; });
}

}  // namespace kxlog
