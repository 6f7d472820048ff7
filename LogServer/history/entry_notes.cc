// Notes on logbook entries: the store work behind IKXHistoricalLogNotes.
#include "history/entry_notes.h"

#include <climits>
#include <cmath>
#include <memory>

#include "catalogue/catalogue_store.h"
#include "format/date_time.h"
#include "config/logbook_settings.h"
#include "history/logbook_index.h"
#include "history/filter_builder.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
#include "logbook/database_session.h"
#include "logbook/entry_writer.h"
#include "store/schema.h"
#include "logbook/entry_sealer.h"
#include "store/store.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "runtime/store_error_report.h"
#include "runtime/kernel_link.h"

namespace kxls {
namespace {

// A logbook's store opened for its notes, with its tables' names in the
// engine's quoted form.
struct NotesStore {
  std::unique_ptr<kxdb::Connection> conn;
  std::u16string logbook;  // the name, for reports
  std::u16string notes;
  std::u16string entries;
  std::u16string historyName;  // unquoted, as TableExists takes it
  std::u16string history;
  std::u16string databaseName;  // the store: a file's path, a server database
  bool server = false;

  std::u16string Column(std::u16string_view name) const {
    return conn->dialect().QuoteIdentifier(name);
  }
  // The engine's true and false for HasNotes: a boolean on the server; the
  // file layout keeps -1 and 0, as its older readers expect.
  kxdb::Value Flag(bool on) const {
    if (server) return on;
    return int64_t{on ? -1 : 0};
  }
};

// Opens the store of a logbook by its client name (empty = the current
// logbook). S_FALSE when the name is refused or the store cannot be opened.
// REQUIRES: LogbookLock() held (the settings).
HRESULT OpenNotesStore(const LogbookSettings& s, CurrentLogbook& logbook, LogbookIndex& index,
                       std::u16string_view name, const char* what, NotesStore* out) {
  if (name.empty()) {
    if (s.CurrentPath.empty()) return S_FALSE;  // no logbook was ever opened
    out->logbook = logbook.CurrentName();
  } else {
    if (!index.CheckClientLogbookName(name, what)) return S_FALSE;
    out->logbook = std::u16string(name);
  }
  kxdb::StoreParams params = LogbookStoreParams(s);
  if (!s.UseSqlServer && !name.empty()) params.databaseName = index.IndexKeyOf(name);
  if (FAILED(kxdb::OpenStore(params, false, &out->conn))) return S_FALSE;
  out->databaseName = params.databaseName;
  out->server = s.UseSqlServer;
  const kxdb::Dialect& d = out->conn->dialect();
  out->notes = d.QuoteIdentifier(s.UseSqlServer ? std::u16string(kNotesTablePrefix) + out->logbook
                                                : std::u16string(u"Notes"));
  out->entries = d.QuoteIdentifier(s.UseSqlServer ? EntryTableName(out->logbook) : u"Logbook");
  out->historyName = s.UseSqlServer
                         ? std::u16string(kNoteHistoryTablePrefix) + out->logbook
                         : std::u16string(NoteHistoryTableDef().name);
  out->history = d.QuoteIdentifier(out->historyName);
  return S_OK;
}

// One transaction on a notes store; rolled back unless committed. On the
// embedded engine it takes the write lock at once, so that two processes
// never both read the same highest note number; on the server the notes
// table is locked against other writers for the same reason.
class NotesTransaction {
 public:
  explicit NotesTransaction(NotesStore& store) : store_(store) {}
  ~NotesTransaction() {
    if (open_) store_.conn->Execute(u"ROLLBACK");
  }
  HRESULT Begin() {
    HRESULT hr = store_.conn->Execute(store_.server ? u"BEGIN" : u"BEGIN IMMEDIATE");
    if (FAILED(hr)) return hr;
    open_ = true;
    if (store_.server) {
      hr = store_.conn->Execute(u"LOCK TABLE " + store_.notes + u" IN SHARE ROW EXCLUSIVE MODE");
    }
    return hr;
  }
  // A snapshot for a reader of more than one table; writers do not wait
  // for it.
  HRESULT BeginReading() {
    HRESULT hr = store_.conn->Execute(
        store_.server ? u"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : u"BEGIN");
    if (SUCCEEDED(hr)) open_ = true;
    return hr;
  }
  HRESULT Commit() {
    HRESULT hr = store_.conn->Execute(u"COMMIT");
    if (SUCCEEDED(hr)) open_ = false;
    return hr;
  }

 private:
  NotesStore& store_;
  bool open_ = false;
};

// The author of a note: the kernel's user of the client, cut to its width;
// empty when there is no client or the kernel does not know it.
std::u16string NoteAuthor(KernelLink& kernel, ULONG cookie) {
  if (cookie == 0) return {};
  kx::ComPtr<IKXClientInfo> info = kernel.clientInfo();
  if (!info) return {};
  kx::BStr user;
  if (info->LookupClientUser((cookie & 0xFFFFFF) | 0x8000000, user.Put()) != S_OK) return {};
  return std::u16string(CutUnits(user.view(), kNoteUserUnits));
}

// Whether the logbook has an entry of that id.
HRESULT EntryExists(NotesStore& st, int32_t entryId, bool* exists) {
  std::vector<kxdb::Row> rows;
  const std::u16string id = st.Column(u"ID");
  const kxdb::Value params[] = {int64_t{entryId}};
  HRESULT hr = st.conn->Query(u"SELECT " + id + u" FROM " + st.entries + u" WHERE " + id + u" = ?",
                              params, &rows);
  *exists = SUCCEEDED(hr) && !rows.empty();
  return hr;
}

HRESULT SetHasNotes(NotesStore& st, int32_t entryId, bool on) {
  const kxdb::Value set[] = {st.Flag(on), int64_t{entryId}};
  return st.conn->Execute(u"UPDATE " + st.entries + u" SET " + st.Column(u"HasNotes") +
                              u" = ? WHERE " + st.Column(u"ID") + u" = ?",
                          set);
}

// The statement that reads notes, up to its condition.
std::u16string SelectNotes(const NotesStore& st) {
  return u"SELECT " + st.Column(u"ID") + u", " + st.Column(u"ParentID") + u", " +
         st.Column(u"Date") + u", " + st.Column(u"User") + u", " + st.Column(u"Note") +
         u" FROM " + st.notes;
}

// asStored: user and text as the row has them, for the history, instead
// of cut to the widths listings read.
HRESULT ReadNotes(NotesStore& st, const std::u16string& condition,
                  std::span<const kxdb::Value> params, std::vector<EntryNote>* notes,
                  bool asStored = false) {
  notes->clear();
  const std::u16string sql = SelectNotes(st) + condition + u" ORDER BY " + st.Column(u"ID");
  HRESULT hr = st.conn->QueryEach(sql, params, [&](const kxdb::Row& r) {
    EntryNote n;
    n.id = static_cast<int32_t>(kxdb::AsInt(r[0]));
    n.entryId = static_cast<int32_t>(kxdb::AsInt(r[1]));
    n.date = kxdb::DateOf(r[2]);
    n.user = asStored ? kxdb::AsText(r[3]) : CutUnits(kxdb::AsText(r[3]), kNoteReadUserWidth - 1);
    n.text = asStored ? kxdb::AsText(r[4]) : CutUnits(kxdb::AsText(r[4]), kNoteReadTextWidth - 1);
    notes->push_back(std::move(n));
    return true;
  });
  if (FAILED(hr)) {
    notes->clear();
    return S_FALSE;
  }
  return S_OK;
}

// Opens the store for a reader: the settings are read under the lock, the
// store is read without it.
HRESULT OpenForReading(LogbookHost& host, CurrentLogbook& logbook, LogbookIndex& index,
                       std::u16string_view name, const char* what, NotesStore* st) {
  NamedLockGuard lock(LogbookLock(), what);
  return OpenNotesStore(host.settings(), logbook, index, name, what, st);
}

// The history's Kind column.
constexpr std::u16string_view kChangeKind = u"change";
constexpr std::u16string_view kRemoveKind = u"remove";

// What a history row tells of the note whose version it ended.
struct HistoryKey {
  std::u16string_view kind;
  int64_t entryId = 0;
  std::u16string_view oldUser;
  DATE oldDate = 0;
};

// Whether the note's text is the version after that history row: the row
// was a change (not a removal) of the same note, on the same entry with the
// same author and time. A number drawn again after a removal (also one that
// a writer without the history removed) starts at version 1 again.
bool Continues(const HistoryKey& row, const EntryNote& note) {
  constexpr DATE kHalfMillisecond = 0.5 / 86400000;
  return row.kind == kChangeKind && row.entryId == note.entryId && row.oldUser == note.user &&
         std::fabs(row.oldDate - note.date) < kHalfMillisecond;
}

// Creates the history table when the store has none yet. REQUIRES: the
// notes' write transaction (the creation is part of it).
HRESULT EnsureHistoryTable(NotesStore& st) {
  bool exists = false;
  HRESULT hr = st.conn->TableExists(st.historyName, &exists);
  if (FAILED(hr) || exists) return hr;
  const kxdb::Dialect& d = st.conn->dialect();
  const TableDef& def = NoteHistoryTableDef();
  hr = st.conn->Execute(CreateTableStatement(d, def, st.historyName, true, true));
  for (const std::u16string& sql : CreateIndexStatements(d, def, st.historyName, true)) {
    if (SUCCEEDED(hr)) hr = st.conn->Execute(sql);
  }
  return hr;
}

// Writes the history row of a change (newText the note's new text) or a
// removal (newText null) of note, as the store holds it before the change.
// REQUIRES: the notes' write transaction, which numbers the rows.
HRESULT WriteHistoryRow(KernelLink& kernel, NotesStore& st, const EntryNote& note,
                        const std::u16string* newText, const NoteChange& change,
                        int64_t* rowId) {
  HRESULT hr = EnsureHistoryTable(st);
  if (FAILED(hr)) return hr;
  std::vector<kxdb::Row> rows;
  hr = st.conn->Query(u"SELECT MAX(" + st.Column(u"ID") + u") FROM " + st.history, {}, &rows);
  if (FAILED(hr)) return hr;
  const int64_t last = rows.empty() || rows[0].empty() ? 0 : kxdb::AsInt(rows[0][0]);
  if (last >= INT32_MAX) {
    ReportText(5, "the note history of logbook \"%s\" has used every row number",
               kx::Utf16ToUtf8(st.logbook).c_str());
    return E_FAIL;
  }
  const kxdb::Value noteId[] = {int64_t{note.id}};
  hr = st.conn->Query(u"SELECT " + st.Column(u"Version") + u", " + st.Column(u"Kind") + u", " +
                          st.Column(u"ParentID") + u", " + st.Column(u"OldUser") + u", " +
                          st.Column(u"OldDate") + u" FROM " + st.history + u" WHERE " +
                          st.Column(u"NoteID") + u" = ? ORDER BY " + st.Column(u"ID") +
                          u" DESC LIMIT 1",
                      noteId, &rows);
  if (FAILED(hr)) return hr;
  int64_t version = 2;  // the first change of a note ends version 1, the note as added
  if (!rows.empty() && rows[0].size() == 5 &&
      Continues({kxdb::AsText(rows[0][1]), kxdb::AsInt(rows[0][2]), kxdb::AsText(rows[0][3]),
                 kxdb::DateOf(rows[0][4])},
                note)) {
    version = kxdb::AsInt(rows[0][0]) + 1;
  }
  const std::u16string reason(CutUnits(kxdb::StoredText(change.reason), kNoteTextUnits));
  const kxdb::Value row[] = {
      last + 1,
      int64_t{note.id},
      int64_t{note.entryId},
      version,
      std::u16string(newText ? kChangeKind : kRemoveKind),
      kxdb::Date{note.date},
      note.user,
      note.text,
      newText ? kxdb::Value(*newText) : kxdb::Value(),
      NoteAuthor(kernel, change.cookie),
      kxdb::Date{kxfmt::GetNowAsDate(true)},
      reason.empty() ? kxdb::Value() : kxdb::Value(reason)};
  *rowId = last + 1;
  std::u16string columns, markers;
  for (const ColumnDef& c : NoteHistoryTableDef().columns) {
    columns += (columns.empty() ? u"" : u", ") + st.Column(c.name);
    markers += markers.empty() ? u"?" : u", ?";
  }
  return st.conn->Execute(
      u"INSERT INTO " + st.history + u" (" + columns + u") VALUES (" + markers + u")", row);
}

}  // namespace

HRESULT EntryNotes::AddEntryNote(ULONG cookie, std::u16string_view logbook,
                     int32_t entryId, DATE stamp, std::u16string_view text, int32_t* noteId) {
  *noteId = 0;
  NamedLockGuard lock(LogbookLock(), "AddLogNote");
  NotesStore st;
  if (OpenNotesStore(host_.settings(), logbook_, index_, logbook, "AddLogNote", &st) != S_OK) {
    return S_FALSE;
  }
  const DATE date = stamp != 0 ? stamp : kxfmt::GetNowAsDate(host_.settings().UTC);
  const std::u16string user = NoteAuthor(host_.kernelLink(), cookie);

  const std::unique_ptr<NoteSeals> sealer = host_.sealer().SealNotes(st.databaseName);
  NotesTransaction tx(st);
  if (FAILED(tx.Begin())) return S_FALSE;
  bool exists = false;
  if (FAILED(EntryExists(st, entryId, &exists))) return S_FALSE;
  if (!exists) {
    // A note on no entry could never be shown.
    ReportText(5, "AddLogNote: logbook \"%s\" has no entry %d; the note is not added",
               kx::Utf16ToUtf8(st.logbook).c_str(), entryId);
    return S_FALSE;
  }
  // The highest number, not the last row: the engines keep no row order.
  std::vector<kxdb::Row> rows;
  if (FAILED(st.conn->Query(u"SELECT MAX(" + st.Column(u"ID") + u") FROM " + st.notes, {},
                            &rows))) {
    return S_FALSE;
  }
  const int64_t last = rows.empty() || rows[0].empty() ? 0 : kxdb::AsInt(rows[0][0]);
  if (last >= INT32_MAX) {
    ReportText(5, "AddLogNote: the notes of logbook \"%s\" have used every note number",
               kx::Utf16ToUtf8(st.logbook).c_str());
    return S_OK;
  }
  const int32_t id = static_cast<int32_t>(last + 1);
  const kxdb::Value row[] = {int64_t{id}, int64_t{entryId}, kxdb::Date{date}, user,
                             std::u16string(CutUnits(text, kNoteTextUnits))};
  HRESULT hr = st.conn->Execute(u"INSERT INTO " + st.notes + u" (" + st.Column(u"ID") + u", " +
                                    st.Column(u"ParentID") + u", " + st.Column(u"Date") + u", " +
                                    st.Column(u"User") + u", " + st.Column(u"Note") +
                                    u") VALUES (?, ?, ?, ?, ?)",
                                row);
  // The note, its entry's flag and its seal are stored together or not at all.
  if (SUCCEEDED(hr)) hr = SetHasNotes(st, entryId, true);
  if (SUCCEEDED(hr)) hr = sealer->Seal(*st.conn, seal::RecordKind::kNote, st.logbook, st.notes, id);
  if (SUCCEEDED(hr)) hr = tx.Commit();
  if (FAILED(hr)) {
    sealer->Failed();
    ReportStoreErrors(st.server ? host_.settings().DataServer : u"", st.logbook);
    return S_OK;
  }
  sealer->Committed();
  *noteId = id;
  return S_OK;
}

HRESULT EntryNotes::ReadEntryNotes( std::u16string_view logbook, int32_t entryId,
                       std::vector<EntryNote>* notes) {
  notes->clear();
  NotesStore st;
  if (OpenForReading(host_, logbook_, index_, logbook, "GetLogNotes", &st) != S_OK) {
    return S_FALSE;
  }
  const kxdb::Value params[] = {int64_t{entryId}};
  return ReadNotes(st, u" WHERE " + st.Column(u"ParentID") + u" = ?", params, notes);
}

HRESULT EntryNotes::ReadLogbookNotes( std::u16string_view logbook,
                         const NoteSelection& selection, std::vector<EntryNote>* notes) {
  notes->clear();
  NotesStore st;
  if (OpenForReading(host_, logbook_, index_, logbook, "GetLogFileNotes", &st) != S_OK) {
    return S_FALSE;
  }
  std::u16string where;
  std::vector<kxdb::Value> params;
  auto next = [&] { where += where.empty() ? u" WHERE " : u" AND "; };
  if (!selection.user.empty()) {
    next();
    where += EqualsIgnoringAsciiCase(st.server, st.Column(u"User"));
    params.emplace_back(selection.user);
  }
  const std::u16string date = st.Column(u"Date");
  if (selection.from != 0 && selection.to != 0) {
    next();
    where += date + u" BETWEEN ? AND ?";
    params.emplace_back(kxdb::Date{selection.from});
    params.emplace_back(kxdb::Date{selection.to});
  } else if (selection.from != 0) {
    next();
    where += date + u" >= ?";
    params.emplace_back(kxdb::Date{selection.from});
  } else if (selection.to != 0) {
    next();
    where += date + u" <= ?";
    params.emplace_back(kxdb::Date{selection.to});
  }
  return ReadNotes(st, where, params, notes);
}

HRESULT EntryNotes::ChangeEntryNote( std::u16string_view logbook, int32_t noteId,
                        std::u16string_view text, const NoteChange& change) {
  NamedLockGuard lock(LogbookLock(), "ChangeLogNote");
  NotesStore st;
  if (OpenNotesStore(host_.settings(), logbook_, index_, logbook, "ChangeLogNote", &st) != S_OK) {
    return S_FALSE;
  }
  const std::unique_ptr<NoteSeals> sealer = host_.sealer().SealNotes(st.databaseName);
  NotesTransaction tx(st);
  if (FAILED(tx.Begin())) return S_FALSE;
  std::vector<EntryNote> found;
  const kxdb::Value id[] = {int64_t{noteId}};
  if (ReadNotes(st, u" WHERE " + st.Column(u"ID") + u" = ?", id, &found, true) != S_OK ||
      found.empty()) {
    return S_FALSE;
  }
  // The earlier version, the new text and their seals are stored together
  // or not at all.
  const std::u16string newText(CutUnits(text, kNoteTextUnits));
  int64_t version = 0;
  HRESULT hr = WriteHistoryRow(host_.kernelLink(), st, found[0], &newText, change, &version);
  if (SUCCEEDED(hr)) {
    const kxdb::Value set[] = {newText, int64_t{noteId}};
    hr = st.conn->Execute(u"UPDATE " + st.notes + u" SET " + st.Column(u"Note") +
                              u" = ? WHERE " + st.Column(u"ID") + u" = ?",
                          set);
  }
  if (SUCCEEDED(hr)) {
    hr = sealer->Seal(*st.conn, seal::RecordKind::kNoteHistory, st.logbook, st.history, version);
  }
  if (SUCCEEDED(hr)) hr = sealer->Seal(*st.conn, seal::RecordKind::kNote, st.logbook, st.notes, noteId);
  if (SUCCEEDED(hr)) hr = tx.Commit();
  if (FAILED(hr)) {
    sealer->Failed();
    ReportStoreErrors(st.server ? host_.settings().DataServer : u"", st.logbook);
    return hr;
  }
  return sealer->Committed();
}

HRESULT EntryNotes::RemoveEntryNote( std::u16string_view logbook, int32_t noteId,
                        const NoteChange& change) {
  NamedLockGuard lock(LogbookLock(), "RemoveLogNote");
  NotesStore st;
  if (OpenNotesStore(host_.settings(), logbook_, index_, logbook, "RemoveLogNote", &st) != S_OK) {
    return S_FALSE;
  }
  const std::unique_ptr<NoteSeals> sealer = host_.sealer().SealNotes(st.databaseName);
  NotesTransaction tx(st);
  if (FAILED(tx.Begin())) return S_FALSE;
  std::vector<EntryNote> found;
  const kxdb::Value id[] = {int64_t{noteId}};
  if (ReadNotes(st, u" WHERE " + st.Column(u"ID") + u" = ?", id, &found, true) != S_OK ||
      found.empty()) {
    return S_FALSE;
  }
  const int32_t entryId = found[0].entryId;
  // The note goes into the history, out of the notes, and with the entry's
  // last note its flag, in one step: a failure changes nothing and is not
  // reported as a removal.
  int64_t version = 0;
  HRESULT hr = WriteHistoryRow(host_.kernelLink(), st, found[0], nullptr, change, &version);
  if (SUCCEEDED(hr)) {
    hr = sealer->Seal(*st.conn, seal::RecordKind::kNoteHistory, st.logbook, st.history, version);
  }
  if (SUCCEEDED(hr)) {
    hr = st.conn->Execute(u"DELETE FROM " + st.notes + u" WHERE " + st.Column(u"ID") + u" = ?",
                          id);
  }
  std::vector<kxdb::Row> rows;
  if (SUCCEEDED(hr)) {
    const kxdb::Value parent[] = {int64_t{entryId}};
    hr = st.conn->Query(u"SELECT COUNT(*) FROM " + st.notes + u" WHERE " +
                            st.Column(u"ParentID") + u" = ?",
                        parent, &rows);
  }
  if (SUCCEEDED(hr) && !rows.empty() && !rows[0].empty() && kxdb::AsInt(rows[0][0]) == 0) {
    hr = SetHasNotes(st, entryId, false);
  }
  if (SUCCEEDED(hr)) hr = tx.Commit();
  if (FAILED(hr)) {
    sealer->Failed();
    ReportStoreErrors(st.server ? host_.settings().DataServer : u"", st.logbook);
    return hr;
  }
  return sealer->Committed();
}

HRESULT EntryNotes::ReadNoteHistory( std::u16string_view logbook, int32_t noteId,
                        std::vector<NoteVersion>* versions) {
  versions->clear();
  NotesStore st;
  if (OpenForReading(host_, logbook_, index_, logbook, "GetLogNoteHistory", &st) != S_OK) {
    return S_FALSE;
  }
  // One snapshot: a change between reading the history and the note would
  // show a version twice or not at all.
  NotesTransaction tx(st);
  if (FAILED(tx.BeginReading())) return S_FALSE;
  const kxdb::Value id[] = {int64_t{noteId}};
  std::vector<EntryNote> note;
  if (ReadNotes(st, u" WHERE " + st.Column(u"ID") + u" = ?", id, &note, true) != S_OK) {
    return S_FALSE;
  }
  bool exists = false;
  std::vector<kxdb::Row> rows;
  if (FAILED(st.conn->TableExists(st.historyName, &exists)) ||
      (exists &&
       FAILED(st.conn->Query(u"SELECT " + st.Column(u"Version") + u", " + st.Column(u"Kind") +
                                 u", " + st.Column(u"ParentID") + u", " +
                                 st.Column(u"OldUser") + u", " + st.Column(u"OldDate") + u", " +
                                 st.Column(u"OldNote") + u", " + st.Column(u"NewNote") + u", " +
                                 st.Column(u"ChangedBy") + u", " + st.Column(u"ChangedUTC") +
                                 u", " + st.Column(u"Reason") + u" FROM " + st.history +
                                 u" WHERE " + st.Column(u"NoteID") + u" = ? ORDER BY " +
                                 st.Column(u"ID"),
                             id, &rows)))) {
    return S_FALSE;
  }
  HistoryKey last;  // of the last row read; kind empty before the first
  for (const kxdb::Row& r : rows) {
    if (r.size() != 10) continue;
    const std::u16string_view kind = kxdb::AsText(r[1]);
    if (kind != kChangeKind && kind != kRemoveKind) continue;  // no kind of this server's
    last = {kind, kxdb::AsInt(r[2]), kxdb::AsText(r[3]), kxdb::DateOf(r[4])};
    const int32_t version = static_cast<int32_t>(kxdb::AsInt(r[0]));
    if (version == 2) {  // a note's first change keeps the note as added
      versions->push_back({1, NOTE_ADDED, static_cast<int32_t>(last.entryId),
                           std::u16string(last.oldUser), last.oldDate, u"", u"",
                           std::u16string(kxdb::AsText(r[5]))});
    }
    versions->push_back({version, kind == kChangeKind ? NOTE_CHANGED : NOTE_REMOVED,
                         static_cast<int32_t>(last.entryId), std::u16string(kxdb::AsText(r[7])),
                         kxdb::DateOf(r[8]), std::u16string(kxdb::AsText(r[9])),
                         std::u16string(kxdb::AsText(r[5])), std::u16string(kxdb::AsText(r[6]))});
  }
  // A note that no row leads to is still at its first version.
  if (!note.empty() && !Continues(last, note[0])) {
    const EntryNote& n = note[0];
    versions->push_back({1, NOTE_ADDED, n.entryId, n.user, n.date, u"", u"", n.text});
  }
  return S_OK;
}

}  // namespace kxls
