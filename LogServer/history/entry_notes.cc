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

// The answer for notes that cannot be read or written as asked: the caller
// tells it apart from a failure of the change itself.
kx::Status Unavailable(const kx::Status& why) { return why.WithCode(kx::Status::Code::kNotFound); }

// Opens the store of a logbook by its client name (empty = the current
// logbook). NotFound when the name is refused or the store cannot be opened.
// REQUIRES: LogbookLock() held (the settings).
kx::Status OpenNotesStore(const LogbookSettings& s, CurrentLogbook& logbook, LogbookIndex& index,
                          std::u16string_view name, const char* what, NotesStore* out) {
  if (name.empty()) {
    if (s.CurrentPath.empty()) return kx::Status::NotFound("no logbook was ever opened");
    out->logbook = logbook.CurrentName();
  } else {
    if (!index.CheckClientLogbookName(name, what)) {
      return kx::Status::NotFound("the logbook name is refused");
    }
    out->logbook = std::u16string(name);
  }
  kxdb::StoreParams params = LogbookStoreParams(s);
  if (!s.UseSqlServer && !name.empty()) params.databaseName = index.IndexKeyOf(name);
  if (kx::Status opened = kxdb::OpenStore(params, false, &out->conn); !opened.ok()) {
    return opened.WithCode(kx::Status::Code::kNotFound);
  }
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
  return kx::Status::OK();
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
  kx::Status Begin() {
    kx::Status status = store_.conn->Execute(store_.server ? u"BEGIN" : u"BEGIN IMMEDIATE");
    if (!status.ok()) return status;
    open_ = true;
    if (store_.server) {
      status =
          store_.conn->Execute(u"LOCK TABLE " + store_.notes + u" IN SHARE ROW EXCLUSIVE MODE");
    }
    return status;
  }
  // A snapshot for a reader of more than one table; writers do not wait
  // for it.
  kx::Status BeginReading() {
    kx::Status status = store_.conn->Execute(
        store_.server ? u"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : u"BEGIN");
    if (status.ok()) open_ = true;
    return status;
  }
  kx::Status Commit() {
    kx::Status status = store_.conn->Execute(u"COMMIT");
    if (status.ok()) open_ = false;
    return status;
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
kx::Status EntryExists(NotesStore& st, int32_t entryId, bool* exists) {
  std::vector<kxdb::Row> rows;
  const std::u16string id = st.Column(u"ID");
  const kxdb::Value params[] = {int64_t{entryId}};
  kx::Status status = st.conn->Query(
      u"SELECT " + id + u" FROM " + st.entries + u" WHERE " + id + u" = ?", params, &rows);
  *exists = status.ok() && !rows.empty();
  return status;
}

kx::Status SetHasNotes(NotesStore& st, int32_t entryId, bool on) {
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
kx::Status ReadNotes(NotesStore& st, const std::u16string& condition,
                     std::span<const kxdb::Value> params, std::vector<EntryNote>* notes,
                     bool asStored = false) {
  notes->clear();
  const std::u16string sql = SelectNotes(st) + condition + u" ORDER BY " + st.Column(u"ID");
  kx::Status status = st.conn->QueryEach(sql, params, [&](const kxdb::Row& r) {
    EntryNote n;
    n.id = static_cast<int32_t>(kxdb::AsInt(r[0]));
    n.entryId = static_cast<int32_t>(kxdb::AsInt(r[1]));
    n.date = kxdb::DateOf(r[2]);
    n.user = asStored ? kxdb::AsText(r[3]) : CutUnits(kxdb::AsText(r[3]), kNoteReadUserWidth - 1);
    n.text = asStored ? kxdb::AsText(r[4]) : CutUnits(kxdb::AsText(r[4]), kNoteReadTextWidth - 1);
    notes->push_back(std::move(n));
    return true;
  });
  if (!status.ok()) {
    notes->clear();
    return status.WithCode(kx::Status::Code::kNotFound);
  }
  return kx::Status::OK();
}

// Opens the store for a reader: the settings are read under the lock, the
// store is read without it.
kx::Status OpenForReading(LogbookHost& host, CurrentLogbook& logbook, LogbookIndex& index,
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
kx::Status EnsureHistoryTable(NotesStore& st) {
  bool exists = false;
  kx::Status status = st.conn->TableExists(st.historyName, &exists);
  if (!status.ok() || exists) return status;
  const kxdb::Dialect& d = st.conn->dialect();
  const TableDef& def = NoteHistoryTableDef();
  status = st.conn->Execute(CreateTableStatement(d, def, st.historyName, true, true));
  for (const std::u16string& sql : CreateIndexStatements(d, def, st.historyName, true)) {
    if (status.ok()) status = st.conn->Execute(sql);
  }
  return status;
}

// Writes the history row of a change (newText the note's new text) or a
// removal (newText null) of note, as the store holds it before the change.
// REQUIRES: the notes' write transaction, which numbers the rows.
kx::Status WriteHistoryRow(KernelLink& kernel, NotesStore& st, const EntryNote& note,
                           const std::u16string* newText, const NoteChange& change,
                           int64_t* rowId) {
  kx::Status status = EnsureHistoryTable(st);
  if (!status.ok()) return status;
  std::vector<kxdb::Row> rows;
  status = st.conn->Query(u"SELECT MAX(" + st.Column(u"ID") + u") FROM " + st.history, {}, &rows);
  if (!status.ok()) return status;
  const int64_t last = rows.empty() || rows[0].empty() ? 0 : kxdb::AsInt(rows[0][0]);
  if (last >= INT32_MAX) {
    ReportText(5, "the note history of logbook \"%s\" has used every row number",
               kx::Utf16ToUtf8(st.logbook).c_str());
    return kx::Status::IoError("the note history has used every row number");
  }
  const kxdb::Value noteId[] = {int64_t{note.id}};
  status = st.conn->Query(u"SELECT " + st.Column(u"Version") + u", " + st.Column(u"Kind") + u", " +
                              st.Column(u"ParentID") + u", " + st.Column(u"OldUser") + u", " +
                              st.Column(u"OldDate") + u" FROM " + st.history + u" WHERE " +
                              st.Column(u"NoteID") + u" = ? ORDER BY " + st.Column(u"ID") +
                              u" DESC LIMIT 1",
                          noteId, &rows);
  if (!status.ok()) return status;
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

kx::Status EntryNotes::AddEntryNote(ULONG cookie, std::u16string_view logbook, int32_t entryId,
                                    DATE stamp, std::u16string_view text, int32_t* noteId) {
  *noteId = 0;
  NamedLockGuard lock(LogbookLock(), "AddLogNote");
  NotesStore st;
  if (kx::Status opened =
          OpenNotesStore(host_.settings(), logbook_, index_, logbook, "AddLogNote", &st);
      !opened.ok()) {
    return opened;
  }
  const DATE date = stamp != 0 ? stamp : kxfmt::GetNowAsDate(host_.settings().UTC);
  const std::u16string user = NoteAuthor(host_.kernelLink(), cookie);

  const std::unique_ptr<NoteSeals> sealer = host_.sealer().SealNotes(st.databaseName);
  NotesTransaction tx(st);
  if (kx::Status begun = tx.Begin(); !begun.ok()) return Unavailable(begun);
  bool exists = false;
  if (kx::Status asked = EntryExists(st, entryId, &exists); !asked.ok()) return Unavailable(asked);
  if (!exists) {
    // A note on no entry could never be shown.
    ReportText(5, "AddLogNote: logbook \"%s\" has no entry %d; the note is not added",
               kx::Utf16ToUtf8(st.logbook).c_str(), entryId);
    return kx::Status::NotFound("no such entry");
  }
  // The highest number, not the last row: the engines keep no row order.
  std::vector<kxdb::Row> rows;
  if (kx::Status read =
          st.conn->Query(u"SELECT MAX(" + st.Column(u"ID") + u") FROM " + st.notes, {}, &rows);
      !read.ok()) {
    return Unavailable(read);
  }
  const int64_t last = rows.empty() || rows[0].empty() ? 0 : kxdb::AsInt(rows[0][0]);
  if (last >= INT32_MAX) {
    ReportText(5, "AddLogNote: the notes of logbook \"%s\" have used every note number",
               kx::Utf16ToUtf8(st.logbook).c_str());
    return kx::Status::OK();
  }
  const int32_t id = static_cast<int32_t>(last + 1);
  const kxdb::Value row[] = {int64_t{id}, int64_t{entryId}, kxdb::Date{date}, user,
                             std::u16string(CutUnits(text, kNoteTextUnits))};
  kx::Status status = st.conn->Execute(u"INSERT INTO " + st.notes + u" (" + st.Column(u"ID") +
                                           u", " + st.Column(u"ParentID") + u", " +
                                           st.Column(u"Date") + u", " + st.Column(u"User") + u", " +
                                           st.Column(u"Note") + u") VALUES (?, ?, ?, ?, ?)",
                                       row);
  // The note, its entry's flag and its seal are stored together or not at all.
  if (status.ok()) status = SetHasNotes(st, entryId, true);
  if (status.ok()) {
    status = sealer->Seal(*st.conn, seal::RecordKind::kNote, st.logbook, st.notes, id);
  }
  if (status.ok()) status = tx.Commit();
  if (!status.ok()) {
    sealer->Failed();
    ReportStoreErrors(status, st.server ? host_.settings().DataServer : u"", st.logbook);
    return kx::Status::OK();
  }
  sealer->Committed();
  *noteId = id;
  return kx::Status::OK();
}

kx::Status EntryNotes::ReadEntryNotes(std::u16string_view logbook, int32_t entryId,
                                      std::vector<EntryNote>* notes) {
  notes->clear();
  NotesStore st;
  if (kx::Status opened = OpenForReading(host_, logbook_, index_, logbook, "GetLogNotes", &st);
      !opened.ok()) {
    return opened;
  }
  const kxdb::Value params[] = {int64_t{entryId}};
  return ReadNotes(st, u" WHERE " + st.Column(u"ParentID") + u" = ?", params, notes);
}

kx::Status EntryNotes::ReadLogbookNotes(std::u16string_view logbook, const NoteSelection& selection,
                                        std::vector<EntryNote>* notes) {
  notes->clear();
  NotesStore st;
  if (kx::Status opened = OpenForReading(host_, logbook_, index_, logbook, "GetLogFileNotes", &st);
      !opened.ok()) {
    return opened;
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

kx::Status EntryNotes::ChangeEntryNote(std::u16string_view logbook, int32_t noteId,
                                       std::u16string_view text, const NoteChange& change) {
  NamedLockGuard lock(LogbookLock(), "ChangeLogNote");
  NotesStore st;
  if (kx::Status opened =
          OpenNotesStore(host_.settings(), logbook_, index_, logbook, "ChangeLogNote", &st);
      !opened.ok()) {
    return opened;
  }
  const std::unique_ptr<NoteSeals> sealer = host_.sealer().SealNotes(st.databaseName);
  NotesTransaction tx(st);
  if (kx::Status begun = tx.Begin(); !begun.ok()) return Unavailable(begun);
  std::vector<EntryNote> found;
  const kxdb::Value id[] = {int64_t{noteId}};
  if (kx::Status read = ReadNotes(st, u" WHERE " + st.Column(u"ID") + u" = ?", id, &found, true);
      !read.ok() || found.empty()) {
    return read.ok() ? kx::Status::NotFound("no such note") : read;
  }
  // The earlier version, the new text and their seals are stored together
  // or not at all.
  const std::u16string newText(CutUnits(text, kNoteTextUnits));
  int64_t version = 0;
  kx::Status status = WriteHistoryRow(host_.kernelLink(), st, found[0], &newText, change, &version);
  if (status.ok()) {
    const kxdb::Value set[] = {newText, int64_t{noteId}};
    status = st.conn->Execute(u"UPDATE " + st.notes + u" SET " + st.Column(u"Note") +
                                  u" = ? WHERE " + st.Column(u"ID") + u" = ?",
                              set);
  }
  if (status.ok()) {
    status =
        sealer->Seal(*st.conn, seal::RecordKind::kNoteHistory, st.logbook, st.history, version);
  }
  if (status.ok()) {
    status = sealer->Seal(*st.conn, seal::RecordKind::kNote, st.logbook, st.notes, noteId);
  }
  if (status.ok()) status = tx.Commit();
  if (!status.ok()) {
    sealer->Failed();
    ReportStoreErrors(status, st.server ? host_.settings().DataServer : u"", st.logbook);
    return status;
  }
  return sealer->Committed();
}

kx::Status EntryNotes::RemoveEntryNote(std::u16string_view logbook, int32_t noteId,
                                       const NoteChange& change) {
  NamedLockGuard lock(LogbookLock(), "RemoveLogNote");
  NotesStore st;
  if (kx::Status opened =
          OpenNotesStore(host_.settings(), logbook_, index_, logbook, "RemoveLogNote", &st);
      !opened.ok()) {
    return opened;
  }
  const std::unique_ptr<NoteSeals> sealer = host_.sealer().SealNotes(st.databaseName);
  NotesTransaction tx(st);
  if (kx::Status begun = tx.Begin(); !begun.ok()) return Unavailable(begun);
  std::vector<EntryNote> found;
  const kxdb::Value id[] = {int64_t{noteId}};
  if (kx::Status read = ReadNotes(st, u" WHERE " + st.Column(u"ID") + u" = ?", id, &found, true);
      !read.ok() || found.empty()) {
    return read.ok() ? kx::Status::NotFound("no such note") : read;
  }
  const int32_t entryId = found[0].entryId;
  // The note goes into the history, out of the notes, and with the entry's
  // last note its flag, in one step: a failure changes nothing and is not
  // reported as a removal.
  int64_t version = 0;
  kx::Status status = WriteHistoryRow(host_.kernelLink(), st, found[0], nullptr, change, &version);
  if (status.ok()) {
    status =
        sealer->Seal(*st.conn, seal::RecordKind::kNoteHistory, st.logbook, st.history, version);
  }
  if (status.ok()) {
    status =
        st.conn->Execute(u"DELETE FROM " + st.notes + u" WHERE " + st.Column(u"ID") + u" = ?", id);
  }
  std::vector<kxdb::Row> rows;
  if (status.ok()) {
    const kxdb::Value parent[] = {int64_t{entryId}};
    status = st.conn->Query(
        u"SELECT COUNT(*) FROM " + st.notes + u" WHERE " + st.Column(u"ParentID") + u" = ?", parent,
        &rows);
  }
  if (status.ok() && !rows.empty() && !rows[0].empty() && kxdb::AsInt(rows[0][0]) == 0) {
    status = SetHasNotes(st, entryId, false);
  }
  if (status.ok()) status = tx.Commit();
  if (!status.ok()) {
    sealer->Failed();
    ReportStoreErrors(status, st.server ? host_.settings().DataServer : u"", st.logbook);
    return status;
  }
  return sealer->Committed();
}

kx::Status EntryNotes::ReadNoteHistory(std::u16string_view logbook, int32_t noteId,
                                       std::vector<NoteVersion>* versions) {
  versions->clear();
  NotesStore st;
  if (kx::Status opened =
          OpenForReading(host_, logbook_, index_, logbook, "GetLogNoteHistory", &st);
      !opened.ok()) {
    return opened;
  }
  // One snapshot: a change between reading the history and the note would
  // show a version twice or not at all.
  NotesTransaction tx(st);
  if (kx::Status begun = tx.BeginReading(); !begun.ok()) return Unavailable(begun);
  const kxdb::Value id[] = {int64_t{noteId}};
  std::vector<EntryNote> note;
  if (kx::Status read = ReadNotes(st, u" WHERE " + st.Column(u"ID") + u" = ?", id, &note, true);
      !read.ok()) {
    return read;
  }
  bool exists = false;
  std::vector<kxdb::Row> rows;
  kx::Status read = st.conn->TableExists(st.historyName, &exists);
  if (read.ok() && exists) {
    read = st.conn->Query(u"SELECT " + st.Column(u"Version") + u", " + st.Column(u"Kind") + u", " +
                              st.Column(u"ParentID") + u", " + st.Column(u"OldUser") + u", " +
                              st.Column(u"OldDate") + u", " + st.Column(u"OldNote") + u", " +
                              st.Column(u"NewNote") + u", " + st.Column(u"ChangedBy") + u", " +
                              st.Column(u"ChangedUTC") + u", " + st.Column(u"Reason") + u" FROM " +
                              st.history + u" WHERE " + st.Column(u"NoteID") + u" = ? ORDER BY " +
                              st.Column(u"ID"),
                          id, &rows);
  }
  if (!read.ok()) return Unavailable(read);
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
  return kx::Status::OK();
}

}  // namespace kxls
