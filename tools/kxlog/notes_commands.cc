// kxlog notes: notes on logbook entries through IKXHistoricalLogNotes, and
// their versions through IKXLogNoteHistory. The author of a note, and the
// user who changes or removes one, is the user the kernel knows for this
// client: the account that runs the tool, or --user.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "kestrix/note_history.h"
#include "kx/bstr.h"
#include "kx/oleauto.h"
#include "kx/utf.h"
#include "log_server_client.h"
#include "output_format.h"

namespace kxlog {
namespace {

struct NotesOptions {
  std::string logbook;
  long entry = 0;
  bool entryGiven = false;
  long note = 0;
  std::string text, user, from, to, time, reason, format = "table";
};

struct NoteRow {
  LONG id = 0, entry = 0;
  DATE date = 0;
  std::string user, text;
};

std::string U8(BSTR s) { return kx::Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))); }

std::string LogbookText(const std::string& logbook) {
  return logbook.empty() ? "the current logbook" : "logbook \"" + logbook + "\"";
}

// The server's notes interface; null after printing why.
kx::ComPtr<IKXHistoricalLogNotes> NotesOf(const RunningLogServer& server) {
  kx::ComPtr<IKXHistoricalLogNotes> notes;
  if (FAILED(server.Query(IID_IKXHistoricalLogNotes, &notes))) {
    Fail("the log server offers no notes interface");
  }
  return notes;
}

// Takes the arrays of a listing; entries may be null (GetLogNotes).
std::vector<NoteRow> Take(LONG count, LONG* ids, LONG* entries, BSTR* users, DATE* dates,
                          BSTR* texts, LONG entry) {
  std::vector<NoteRow> rows;
  for (LONG i = 0; i < count; ++i) {
    NoteRow r;
    r.id = ids[i];
    r.entry = entries ? entries[i] : entry;
    r.date = dates[i];
    r.user = U8(users[i]);
    r.text = U8(texts[i]);
    SysFreeString(users[i]);
    SysFreeString(texts[i]);
    rows.push_back(std::move(r));
  }
  for (void* a : std::initializer_list<void*>{ids, entries, users, dates, texts}) CoTaskMemFree(a);
  return rows;
}

int Add(const NotesOptions& opt) {
  DATE stamp = 0;
  if (!opt.time.empty() && !ParseWhen(opt.time, &stamp)) {
    return Fail("--time " + opt.time + " is no local time or relative span");
  }
  std::string error;
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  auto notes = NotesOf(*server);
  if (!notes) return 1;
  KernelClient client(KernelClient::kForNotes, opt.user);
  kx::BStr logbook(opt.logbook), text(opt.text);
  LONG id = 0;
  const HRESULT hr = notes->AddLogNote(client.cookie(), logbook.get(), static_cast<LONG>(opt.entry),
                                       stamp, text.get(), &id);
  if (hr == S_FALSE) {
    return Fail(LogbookText(opt.logbook) + " cannot be opened or has no entry " +
                std::to_string(opt.entry));
  }
  if (hr != S_OK) return Fail("AddLogNote answered " + HexResult(hr));
  if (id == 0) return Fail("the store refused the note (the server's reports say why; try -v)");
  std::cout << "note " << id << " added to entry " << opt.entry << " of "
            << LogbookText(opt.logbook) << "\n";
  return 0;
}

int List(const NotesOptions& opt) {
  DATE from = 0, to = 0;
  std::string error;
  if (!ParseListingOptions(opt.from, opt.to, opt.format, &from, &to, &error)) return Fail(error);
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  auto notes = NotesOf(*server);
  if (!notes) return 1;
  kx::BStr logbook(opt.logbook), user(opt.user);
  LONG *ids = nullptr, *entries = nullptr, count = 0;
  BSTR *users = nullptr, *texts = nullptr;
  DATE* dates = nullptr;
  std::vector<NoteRow> rows;
  if (opt.entryGiven) {
    const LONG entry = static_cast<LONG>(opt.entry);
    const HRESULT hr = notes->GetLogNotes(logbook.get(), entry, &ids, &users, &dates, &texts, &count);
    if (hr != S_OK) return Fail("the notes of " + LogbookText(opt.logbook) + " cannot be read (" + HexResult(hr) + ")");
    rows = Take(count, ids, nullptr, users, dates, texts, entry);
    // One entry's listing has no selection of its own: the same rules apply here.
    std::erase_if(rows, [&](const NoteRow& r) {
      return (!opt.user.empty() && !kx::EqualsIgnoreCase(r.user, opt.user)) ||
             (from != 0 && r.date < from) || (to != 0 && r.date > to);
    });
  } else {
    const HRESULT hr = notes->GetLogFileNotes(logbook.get(), user.get(), from, to, &ids, &entries,
                                              &users, &dates, &texts, &count);
    if (hr != S_OK) return Fail("the notes of " + LogbookText(opt.logbook) + " cannot be read (" + HexResult(hr) + ")");
    rows = Take(count, ids, entries, users, dates, texts, 0);
  }
  if (opt.format == "json") {
    for (const NoteRow& r : rows) {
      nlohmann::json j;
      j["note"] = r.id;
      j["entry"] = r.entry;
      j["time"] = IsoOf(r.date);
      j["user"] = r.user;
      j["text"] = r.text;
      std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
  }
  std::vector<std::vector<std::string>> table;
  for (const NoteRow& r : rows) {
    table.push_back({std::to_string(r.id), std::to_string(r.entry), IsoOf(r.date), r.user, r.text});
  }
  PrintTable({"note", "entry", "time", "user", "text"}, table, opt.format);
  return 0;
}

// The server's note history; null when it keeps none (a server before it).
kx::ComPtr<IKXLogNoteHistory> HistoryOf(const RunningLogServer& server) {
  kx::ComPtr<IKXLogNoteHistory> history;
  if (FAILED(server.Query(IID_IKXLogNoteHistory, &history))) history.Reset();
  return history;
}

// Changes and removals go through the history interface, which keeps who
// made them and why; a server without it is used the published way, unless
// a reason would be lost.
int Change(const NotesOptions& opt) {
  std::string error;
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  auto notes = NotesOf(*server);
  if (!notes) return 1;
  auto history = HistoryOf(*server);
  if (!history && !opt.reason.empty()) return Fail("the log server keeps no reasons for changes");
  KernelClient client(KernelClient::kForNotes, opt.user);
  kx::BStr logbook(opt.logbook), text(opt.text), reason(opt.reason);
  const LONG id = static_cast<LONG>(opt.note);
  const HRESULT hr = history ? history->ChangeLogNoteWithReason(client.cookie(), logbook.get(), id,
                                                                text.get(), reason.get())
                             : notes->ChangeLogNote(logbook.get(), id, text.get());
  if (hr == S_FALSE) return Fail(LogbookText(opt.logbook) + " has no note " + std::to_string(opt.note));
  if (hr != S_OK) return Fail("ChangeLogNote answered " + HexResult(hr));
  std::cout << "note " << opt.note << " of " << LogbookText(opt.logbook) << " changed\n";
  return 0;
}

int Remove(const NotesOptions& opt) {
  std::string error;
  auto server = RunningLogServer::Start(&error);
  if (!server) return Fail(error);
  auto notes = NotesOf(*server);
  if (!notes) return 1;
  auto history = HistoryOf(*server);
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
  DATE from = 0, to = 0;
  std::string error;
  if (!ParseListingOptions("", "", opt.format, &from, &to, &error)) return Fail(error);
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
  struct Version {
    LONG version, entry;
    tagNOTE_VERSION_KIND kind;
    std::string time, user, reason, oldText, newText;
  };
  std::vector<Version> rows;
  for (LONG i = 0; i < count; ++i) {
    rows.push_back({versions[i], entries[i], kinds[i],
                    IsoOf(dates[i]) + (kinds[i] == NOTE_ADDED ? "" : "Z"), U8(users[i]),
                    U8(reasons[i]), U8(olds[i]), U8(news[i])});
    for (BSTR b : {users[i], reasons[i], olds[i], news[i]}) SysFreeString(b);
  }
  for (void* a : std::initializer_list<void*>{versions, kinds, entries, users, dates, reasons,
                                              olds, news}) {
    CoTaskMemFree(a);
  }
  if (rows.empty()) {
    return Fail(LogbookText(opt.logbook) + " has no note " + std::to_string(opt.note) +
                " and no history of one");
  }
  if (opt.format == "json") {
    for (const Version& v : rows) {
      nlohmann::json j;
      j["note"] = opt.note;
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
    return 0;
  }
  std::vector<std::vector<std::string>> table;
  for (const Version& v : rows) {
    table.push_back({std::to_string(v.version), KindText(v.kind), std::to_string(v.entry), v.time,
                     v.user, v.reason, v.oldText, v.newText});
  }
  PrintTable({"version", "kind", "entry", "time", "user", "reason", "old", "new"}, table,
             opt.format);
  return 0;
}

}  // namespace

void AddNotesCommands(CLI::App& app, Runner* runner) {
  CLI::App* notes = app.add_subcommand("notes", "notes on logbook entries");
  notes->require_subcommand(1);
  const auto range = CLI::Range(1L, 2147483647L);

  auto add = std::make_shared<NotesOptions>();
  CLI::App* a = notes->add_subcommand("add", "add a note to an entry (its id as 'kxlog query' shows it)");
  a->add_option("LOGID", add->entry, "the entry's id in its logbook")->required()->check(range);
  a->add_option("TEXT", add->text, "the note (cut to 1,020 characters)")->required();
  a->add_option("--logbook", add->logbook, "the entry's logbook (default: the current one)");
  a->add_option("--user", add->user, "the author as the kernel knows this client (default: your account)");
  a->add_option("--time", add->time, "the note's time: local ISO time or -2h etc. (default: now)");
  a->callback([runner, add] { *runner = [add] { return Add(*add); }; });

  auto list = std::make_shared<NotesOptions>();
  CLI::App* l = notes->add_subcommand("list", "list the notes of a logbook or of one entry");
  l->add_option("--logbook", list->logbook, "the logbook (default: the current one)");
  CLI::Option* entry =
      l->add_option("--entry", list->entry, "only the notes of this entry")->check(range);
  l->add_option("--user", list->user, "only notes of this author (ASCII case ignored)");
  l->add_option("--from", list->from, "local time YYYY-MM-DDTHH:MM:SS, or relative: -2h, -1d");
  l->add_option("--to", list->to, "local time, or relative");
  l->add_option("--format", list->format, "table, csv or json (JSON lines)");
  l->callback([runner, list, entry] {
    list->entryGiven = entry->count() > 0;
    *runner = [list] { return List(*list); };
  });

  auto change = std::make_shared<NotesOptions>();
  CLI::App* c = notes->add_subcommand("change", "replace a note's text (author and time stay)");
  c->add_option("NOTEID", change->note, "the note's number")->required()->check(range);
  c->add_option("TEXT", change->text, "the new text")->required();
  c->add_option("--logbook", change->logbook, "the note's logbook (default: the current one)");
  c->add_option("--reason", change->reason, "why, kept in the note's history");
  c->add_option("--user", change->user,
                "who changes it, as the kernel knows this client (default: your account)");
  c->callback([runner, change] { *runner = [change] { return Change(*change); }; });

  auto remove = std::make_shared<NotesOptions>();
  CLI::App* r = notes->add_subcommand("remove", "remove a note");
  r->add_option("NOTEID", remove->note, "the note's number")->required()->check(range);
  r->add_option("--logbook", remove->logbook, "the note's logbook (default: the current one)");
  r->add_option("--reason", remove->reason, "why, kept in the note's history");
  r->add_option("--user", remove->user,
                "who removes it, as the kernel knows this client (default: your account)");
  r->callback([runner, remove] { *runner = [remove] { return Remove(*remove); }; });

  auto history = std::make_shared<NotesOptions>();
  CLI::App* h = notes->add_subcommand(
      "history", "every version of a note: who, when, why, old and new text");
  h->add_option("NOTEID", history->note, "the note's number")->required()->check(range);
  h->add_option("--logbook", history->logbook, "the note's logbook (default: the current one)");
  h->add_option("--format", history->format, "table, csv or json (JSON lines)");
  h->callback([runner, history] { *runner = [history] { return History(*history); }; });
}

}  // namespace kxlog
