/*
 * Describes the log store's tables once and turns those descriptions into SQL for two engines:
 * SQLite files and the PostgreSQL server, chosen by the dialect's IsServer. Each TableDef holds
 * ColumnDefs that carry a file type and a server type side by side, plus separate file and server
 * index lists. The entry, category and event tables come in two layouts. ColumnTypeText,
 * CreateTableStatement and CreateIndexStatements read these definitions to write CREATE
 * statements, and FileSchemaStatements chains them for a new file. The name checks measure server
 * identifiers in UTF-8 bytes against kMaxServerIdentifierBytes.
 */
#include "store/schema.h"

#include <string>

#include "kx/utf.h"

namespace kxls {
namespace {

// Column makers, one per kind of column the tables use.
ColumnDef Counter(std::u16string_view name) {
  // Counts in both engines, with the server not-null flag false. With identity on,
  // CreateTableStatement writes its own NOT NULL; without it, the column is written as NULL.
  return {name, FileType::kLong, 0, true, false, ServerType::kInt, 0, true, false};
}
// fileNotNull makes only the file column NOT NULL; the server column stays nullable.
ColumnDef Long(std::u16string_view name, bool fileNotNull = false) {
  return {name, FileType::kLong, 0, false, fileNotNull, ServerType::kInt, 0, false, false};
}
// The same width on both sides: width 50 gives TEXT(50) in files and varchar(50) on the server.
ColumnDef Text(std::u16string_view name, int width) {
  return {name, FileType::kText, width, false, false, ServerType::kNVarChar, width, false, false};
}
// A MEMO column; on the server ntext (width 0) or nvarchar(width).
ColumnDef Memo(std::u16string_view name, int serverWidth) {
  return {name, FileType::kMemo, 0, false, false,
          serverWidth == 0 ? ServerType::kNText : ServerType::kNVarChar, serverWidth, false,
          false};
}
// Dates become REAL in files and timestamp(3) on the server, as ColumnTypeText maps them.
ColumnDef DateTime(std::u16string_view name) {
  return {name, FileType::kDateTime, 0, false, false, ServerType::kDateTime, 0, false, false};
}
// Becomes boolean on the server and INTEGER in files.
ColumnDef Bool(std::u16string_view name) {
  return {name, FileType::kBool, 0, false, false, ServerType::kBit, 0, false, false};
}

// The entry table's indexes on the server: Date alone, so that the range
// of a logbook (MIN and MAX of Date), read again before every query that
// trusts it, costs two index probes and no scan.
std::vector<IndexDef> EntryServerIndexes() { return {{u"Date", {u"Date"}, false}}; }

// The entry table's indexes in files (both layouts).
std::vector<IndexDef> EntryFileIndexes() {
  // None of these indexes is unique; ID stays unique anyway because its counter column becomes the
  // SQLite row key.
  return {
      {u"CatID", {u"CatID"}, false},
      {u"CatIDDate", {u"CatID", u"Date"}, false},
      {u"CatIDUser", {u"CatID", u"User"}, false},
      {u"CatIDUserDate", {u"CatID", u"User", u"Date"}, false},
      {u"Date", {u"Date"}, false},
      {u"ID", {u"ID"}, false},
      {u"User", {u"User"}, false},
      {u"UserDate", {u"User", u"Date"}, false},
  };
}

std::u16string Quote(const kxdb::Dialect& dialect, std::u16string_view name) {
  return dialect.QuoteIdentifier(name);
}

}  // namespace

// Both layouts share the table name, the index lists and the counter ID. The names layout has
// EventID, TextName and TextParams where the identifiers layout has Event and TextID. It also
// bounds Text at varchar(4000) on the server instead of text. The statics are built on first call
// and live for the whole program, so the returned reference stays valid.
const TableDef& EntryTableDef(StoreLayout layout) {
  static const TableDef kIdentifiers{
      u"Logbook",
      {Counter(u"ID"), Long(u"CatID"), Long(u"Event"), Text(u"User", 50), DateTime(u"Date"),
       Memo(u"Text", 0), Text(u"TextID", 255), Text(u"Param1", 255), Long(u"Param2"),
       Bool(u"HasNotes"), Text(u"SortBuffer", 255), DateTime(u"UTCDate"), Text(u"Machine", 100)},
      EntryFileIndexes(),
      EntryServerIndexes()};
  static const TableDef kNames{
      u"Logbook",
      {Counter(u"ID"), Long(u"CatID"), Long(u"EventID"), Text(u"User", 50), DateTime(u"Date"),
       Memo(u"Text", 4000), Memo(u"TextName", 4000), Memo(u"TextParams", 4000),
       Memo(u"Param1", 4000), Long(u"Param2"), Bool(u"HasNotes"), Text(u"SortBuffer", 255),
       DateTime(u"UTCDate"), Text(u"Machine", 100)},
      EntryFileIndexes(),
      EntryServerIndexes()};
  return layout == StoreLayout::kNames ? kNames : kIdentifiers;
}

// Files keep a counter and a unique ID index, while the server has only a non-unique index on ID,
// named HistoricalLogID.
const TableDef& NotesTableDef() {
  // The server's note number has no counter: notes get their numbers from
  // their writer there.
  static const TableDef kNotes{
      u"Notes",
      {{u"ID", FileType::kLong, 0, true, false, ServerType::kInt, 0, false, true},
       Long(u"ParentID"), DateTime(u"Date"), Text(u"User", 50), Memo(u"Note", 0)},
      {{u"Date", {u"Date"}, false},
       {u"DateUser", {u"Date", u"User"}, false},
       {u"ID", {u"ID"}, true},
       {u"ParentID", {u"ParentID"}, false},
       {u"User", {u"User"}, false}},
      {{u"HistoricalLogID", {u"ID"}, false}}};
  return kNotes;
}

// Files get only the NoteID index; the server gets a unique ID index and a NoteID index.
// FileTableDefs leaves this table out, so FileSchemaStatements never creates it.
const TableDef& NoteHistoryTableDef() {
  // ID is given by the writer, like the notes' numbers: MAX + 1 under the
  // notes' write lock, so the rows count from 1 without gaps in both engines
  // (a server counter would lose numbers to rolled-back changes).
  static const TableDef kHistory{
      u"NoteHistory",
      {{u"ID", FileType::kLong, 0, true, false, ServerType::kInt, 0, false, true},
       Long(u"NoteID"), Long(u"ParentID"), Long(u"Version"), Text(u"Kind", 10),
       DateTime(u"OldDate"), Text(u"OldUser", 50), Memo(u"OldNote", 0), Memo(u"NewNote", 0),
       Text(u"ChangedBy", 50), DateTime(u"ChangedUTC"), Memo(u"Reason", 0)},
      {{u"NoteID", {u"NoteID"}, false}},
      {{u"ID", {u"ID"}, true}, {u"NoteID", {u"NoteID"}, false}}};
  return kHistory;
}

// In the identifiers layout, CatID is supplied by the writer and uniquely indexed in both engines.
// In the names layout, a counter numbers the rows and Name must be unique.
const TableDef& CategoriesTableDef(StoreLayout layout) {
  static const TableDef kIdentifiers{
      u"Categories",
      {Long(u"CatID", true), Text(u"Name", 255), Long(u"TextID")},
      {{u"CatID", {u"CatID"}, true}},
      {{u"CatID", {u"CatID"}, true}}};
  static const TableDef kNames{
      u"Categories",
      {Counter(u"ID"), Text(u"Name", 255), Memo(u"CatTextName", 4000), Memo(u"CatText", 4000)},
      {{u"Name", {u"Name"}, true}},
      {{u"Name", {u"Name"}, true}}};
  return layout == StoreLayout::kNames ? kNames : kIdentifiers;
}

// Both layouts are unique on a pair of columns, listed in opposite order on the server: (CatID,
// Event) in files against (Event, CatID) there, and (CatID, Name) against (Name, CatID).
const TableDef& EventsTableDef(StoreLayout layout) {
  static const TableDef kIdentifiers{
      u"Events",
      {Long(u"Event", true), Long(u"CatID", true), Text(u"Name", 255), Long(u"TextID")},
      {{u"ID", {u"CatID", u"Event"}, true},
       {u"CatID", {u"CatID"}, false},
       {u"Event", {u"Event"}, false}},
      {{u"ID", {u"Event", u"CatID"}, true}}};
  static const TableDef kNames{
      u"Events",
      {Counter(u"ID"), Long(u"CatID"), Text(u"Name", 255), Memo(u"EventTextName", 4000),
       Memo(u"EventText", 4000)},
      {{u"Name", {u"CatID", u"Name"}, true}},
      {{u"Name", {u"Name", u"CatID"}, true}}};
  return layout == StoreLayout::kNames ? kNames : kIdentifiers;
}

// Keeps category and event as text rather than numbers, and has no indexes on either side; only
// FileTableDefs for the names layout includes it.
const TableDef& CollectedLogsTableDef() {
  static const TableDef kCollected{
      u"CollectedLogs",
      {Counter(u"ID"), Text(u"CategoryName", 255), Text(u"EventName", 255), Text(u"User", 50),
       DateTime(u"Date"), Memo(u"Text", 4000), Memo(u"TextName", 4000),
       Memo(u"TextParams", 4000), Memo(u"Param1", 4000), Long(u"Param2"), Bool(u"HasNotes"),
       Text(u"SortBuffer", 255), DateTime(u"UTCDate"), Text(u"Machine", 100)},
      {},
      {}};
  return kCollected;
}

// Lists entry, notes, categories and events in that order, adding CollectedLogs only for the names
// layout; FileSchemaStatements creates the tables in this order.
std::vector<const TableDef*> FileTableDefs(StoreLayout layout) {
  std::vector<const TableDef*> tables = {&EntryTableDef(layout), &NotesTableDef(),
                                         &CategoriesTableDef(layout), &EventsTableDef(layout)};
  if (layout == StoreLayout::kNames) tables.push_back(&CollectedLogsTableDef());
  return tables;
}

// Scans linearly with an exact, case-sensitive compare; the first match wins, and an unknown name
// gives nullptr.
const ColumnDef* FindColumn(const TableDef& table, std::u16string_view name) {
  for (const ColumnDef& c : table.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Index names carry their table's name: table "Logbook" with index "Date" gives "Logbook_Date".
// This way the same index on tables of different logbooks gets distinct names.
std::u16string StoreIndexName(std::u16string_view table, std::u16string_view index) {
  std::u16string name(table);
  name += u'_';
  name += index;
  return name;
}

// Counts UTF-8 bytes, not UTF-16 units: a name of 20 three-byte characters is 20 units but 60
// bytes. Only server indexes are checked, because only those are created on the server.
bool ServerTableNameFits(const TableDef& table, std::u16string_view tableName) {
  auto fits = [](std::u16string_view name) {
    return kx::Utf16ToUtf8(name).size() <= kMaxServerIdentifierBytes;
  };
  if (!fits(tableName)) return false;
  for (const IndexDef& index : table.serverIndexes) {
    if (!fits(StoreIndexName(tableName, index.name))) return false;
  }
  return true;
}

// A logbook name must fit in every server table built from it. That means the entry table with
// either layout's indexes, the notes table, the note history table, and the seals table, which is
// checked by its name alone.
bool ServerLogbookNameFits(std::u16string_view logbookName) {
  const std::u16string entry = std::u16string(kEntryTablePrefix) + std::u16string(logbookName);
  const std::u16string notes = std::u16string(kNotesTablePrefix) + std::u16string(logbookName);
  const std::u16string history =
      std::u16string(kNoteHistoryTablePrefix) + std::u16string(logbookName);
  return ServerTableNameFits(EntryTableDef(StoreLayout::kIdentifiers), entry) &&
         ServerTableNameFits(EntryTableDef(StoreLayout::kNames), entry) &&
         ServerTableNameFits(NotesTableDef(), notes) &&
         ServerTableNameFits(NoteHistoryTableDef(), history) &&
         kx::Utf16ToUtf8(std::u16string(kSealsTablePrefix) + std::u16string(logbookName)).size() <=
             kMaxServerIdentifierBytes;
}

// Server widths come from serverWidth and file widths from fileWidth. A Memo with serverWidth 4000
// gives varchar(4000) and one with 0 gives text, while both are TEXT in files. The returns after
// each switch cover enum values outside its cases.
std::u16string ColumnTypeText(const kxdb::Dialect& dialect, const ColumnDef& column) {
  if (dialect.IsServer()) {
    switch (column.serverType) {
      case ServerType::kInt: return u"integer";
      case ServerType::kNVarChar:
        return u"varchar(" + kx::Utf8ToUtf16(std::to_string(column.serverWidth)) + u")";
      case ServerType::kNText: return u"text";
      case ServerType::kDateTime: return u"timestamp(3)";
      case ServerType::kBit: return u"boolean";
    }
    return u"text";
  }
  switch (column.fileType) {
    case FileType::kLong: return u"INTEGER";
    case FileType::kText:
      return u"TEXT(" + kx::Utf8ToUtf16(std::to_string(column.fileWidth)) + u")";
    case FileType::kMemo: return u"TEXT";
    case FileType::kDateTime: return u"REAL";
    case FileType::kBool: return u"INTEGER";
  }
  return u"TEXT";
}

std::u16string CreateTableStatement(const kxdb::Dialect& dialect, const TableDef& table,
                                    std::u16string_view tableName, bool identity,
                                    bool ifNotExists) {
  const bool server = dialect.IsServer();
  std::u16string sql = ifNotExists ? u"CREATE TABLE IF NOT EXISTS " : u"CREATE TABLE ";
  sql += Quote(dialect, tableName) + u" (";
  bool first = true;
  for (const ColumnDef& c : table.columns) {
    if (!first) sql += u", ";
    first = false;
    sql += Quote(dialect, c.name);
    sql += u' ';
    // On the server, the type from ColumnTypeText is followed by identity or nullability. With
    // identity false, Counter's ID becomes a plain integer column marked NULL.
    if (server) {
      sql += ColumnTypeText(dialect, c);
      if (c.serverCounter && identity) {
        // The counter alone numbers the rows: a row with an ID of its own is
        // refused instead of taking a number the counter gives out later.
        sql += u" GENERATED ALWAYS AS IDENTITY NOT NULL";
      } else {
        sql += c.serverNotNull ? u" NOT NULL" : u" NULL";
      }
    } else if (c.fileCounter) {
      // SQLite's only counter is the row key: an autonumber column becomes it,
      // and AUTOINCREMENT keeps numbers of deleted rows from coming back.
      sql += u"INTEGER PRIMARY KEY AUTOINCREMENT";
    } else {
      // fileNotNull is read only on this branch, so a file counter column ignores it.
      sql += ColumnTypeText(dialect, c);
      if (c.fileNotNull) sql += u" NOT NULL";
    }
  }
  sql += u")";
  return sql;
}

std::vector<std::u16string> CreateIndexStatements(const kxdb::Dialect& dialect,
                                                  const TableDef& table,
                                                  std::u16string_view tableName,
                                                  bool ifNotExists) {
  // Each engine gets its own index list. Names come from StoreIndexName, so the tableName
  // argument, not table.name, decides them.
  const std::vector<IndexDef>& indexes =
      dialect.IsServer() ? table.serverIndexes : table.fileIndexes;
  std::vector<std::u16string> out;
  for (const IndexDef& index : indexes) {
    std::u16string sql = index.unique ? u"CREATE UNIQUE INDEX " : u"CREATE INDEX ";
    if (ifNotExists) sql += u"IF NOT EXISTS ";
    sql += Quote(dialect, StoreIndexName(tableName, index.name));
    sql += u" ON " + Quote(dialect, tableName) + u" (";
    for (size_t i = 0; i < index.columns.size(); ++i) {
      if (i) sql += u", ";
      sql += Quote(dialect, index.columns[i]);
    }
    sql += u")";
    out.push_back(std::move(sql));
  }
  return out;
}

std::vector<std::u16string> FileSchemaStatements(const kxdb::Dialect& dialect,
                                                 StoreLayout layout) {
  std::vector<std::u16string> out;
  for (const TableDef* table : FileTableDefs(layout)) {
    // Each CREATE TABLE comes before its own indexes, since an index needs its table. Tables use
    // their fixed names, and identity and ifNotExists keep their default arguments.
    out.push_back(CreateTableStatement(dialect, *table, table->name));
    for (std::u16string& s : CreateIndexStatements(dialect, *table, table->name)) {
      out.push_back(std::move(s));
    }
  }
  return out;
}

// Writes only the column's type, with no NOT NULL, counter or identity clause, so the added column
// is nullable in either engine.
std::u16string AddColumnStatement(const kxdb::Dialect& dialect, std::u16string_view table,
                                  const ColumnDef& column) {
  return u"ALTER TABLE " + Quote(dialect, table) + u" ADD COLUMN " + Quote(dialect, column.name) +
         u" " + ColumnTypeText(dialect, column);
}

}  // namespace kxls
