// The tables of a logbook store, as data: every column in ordinal order with
// its type in each engine, width, counter and nullability, and every index.
// The statements that create a store are generated from these definitions in
// the engine's own form, so the two engines cannot drift apart.
//
// Embedded stores (files) follow the file layout: one store per logbook with
// the tables "Logbook", "Notes", "Categories", "Events" (and "CollectedLogs"
// in the name-based layout). Server stores hold every logbook of one database:
// per logbook "Logbook#<name>" and "Notes#<name>", shared "Categories" and
// "Events".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace kxls {

// The layout of a store, fixed when its tables are created.
enum class StoreLayout {
  kIdentifiers,  // entries hold CatID, Event and the text reference
  kNames,        // entries refer to the store's own Categories and Events rows
};

// Column types as the file engine names them. SQLite: LONG and BOOL are
// INTEGER, TEXT(n) keeps its width as the declared type, MEMO is TEXT and
// DATETIME is REAL (the DATE value itself).
enum class FileType { kLong, kText, kMemo, kDateTime, kBool };
// Column types of server stores. PostgreSQL: int -> integer,
// nvarchar(n) -> varchar(n), ntext -> text, datetime -> timestamp(3),
// bit -> boolean.
enum class ServerType { kInt, kNVarChar, kNText, kDateTime, kBit };

struct ColumnDef {
  std::u16string_view name;
  FileType fileType;
  int fileWidth;         // characters of TEXT(n); 0 otherwise
  bool fileCounter;      // autonumber (also the row key in SQLite)
  bool fileNotNull;      // part of a primary key
  ServerType serverType;
  int serverWidth;       // characters of nvarchar(n); 0 otherwise
  bool serverCounter;    // IDENTITY (1, 1), unless left out on request
  bool serverNotNull;
};

struct IndexDef {
  std::u16string_view name;  // the name within its table
  std::vector<std::u16string_view> columns;  // all ascending
  bool unique;
};

struct TableDef {
  std::u16string_view name;  // the file table; the base of the server table's name
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> fileIndexes;
  std::vector<IndexDef> serverIndexes;
};

const TableDef& EntryTableDef(StoreLayout layout);
const TableDef& NotesTableDef();
// The earlier versions of notes: one row per change or removal, beside the
// notes table ("NoteHistory" in a file, "NoteHistory#<name>" on a server),
// made by the first change that needs it. Its columns are stable: rows are
// only ever added, in the order of their ID.
const TableDef& NoteHistoryTableDef();
const TableDef& CategoriesTableDef(StoreLayout layout);
const TableDef& EventsTableDef(StoreLayout layout);
// The collection table of queries over several logbooks (name-based files;
// the plain server table of the name-based layout has its columns).
const TableDef& CollectedLogsTableDef();
// The tables of an embedded store of that layout, in creation order.
std::vector<const TableDef*> FileTableDefs(StoreLayout layout);
// The column of that name, or null.
const ColumnDef* FindColumn(const TableDef& table, std::u16string_view name);

// Prefixes of the per-logbook server tables.
inline constexpr std::u16string_view kEntryTablePrefix = u"Logbook#";
inline constexpr std::u16string_view kNotesTablePrefix = u"Notes#";
inline constexpr std::u16string_view kNoteHistoryTablePrefix = u"NoteHistory#";
// The seals of a sealed logbook ("Seals" in a file); see logbook/sealing.h.
inline constexpr std::u16string_view kSealsTablePrefix = u"Seals#";
inline constexpr std::u16string_view kSealsFileTable = u"Seals";
// The server table that keeps each logbook table's creation time (server
// engines keep none of their own).
inline constexpr std::u16string_view kCreationTimesTable = u"LogbookTables";

// Index names are unique in a whole SQLite database and a PostgreSQL schema
// (a file engine scopes them per table), so a created index is named
// "<table>_<index>", e.g. "Logbook_CatID" or "Notes#2026-12-12_HistoricalLogID".
std::u16string StoreIndexName(std::u16string_view table, std::u16string_view index);

// PostgreSQL cuts every identifier to 63 bytes (NAMEDATALEN - 1) of UTF-8,
// silently: two long logbook names would name one table. A server logbook is
// only created when none of its names is cut.
inline constexpr size_t kMaxServerIdentifierBytes = 63;
// Whether every identifier that a server logbook of that name makes
// ("Logbook#<name>", "Notes#<name>", "NoteHistory#<name>", "Seals#<name>" and
// their index names) fits.
bool ServerLogbookNameFits(std::u16string_view logbookName);
// Whether the server table tableName of that definition and its index names fit.
bool ServerTableNameFits(const TableDef& table, std::u16string_view tableName);

// The engine's type of a column, e.g. u"TEXT(50)" or u"varchar(50)".
std::u16string ColumnTypeText(const kxdb::Dialect& dialect, const ColumnDef& column);

// "CREATE TABLE <tableName> (...)" in the dialect's form. identity = false
// leaves out the counter of the server's entry tables; ifNotExists makes it
// "CREATE TABLE IF NOT EXISTS" (and the indexes "CREATE INDEX IF NOT EXISTS").
std::u16string CreateTableStatement(const kxdb::Dialect& dialect, const TableDef& table,
                                    std::u16string_view tableName, bool identity = true,
                                    bool ifNotExists = false);
// The CREATE INDEX statements of the table, in order.
std::vector<std::u16string> CreateIndexStatements(const kxdb::Dialect& dialect,
                                                  const TableDef& table,
                                                  std::u16string_view tableName,
                                                  bool ifNotExists = false);
// Every statement that makes an empty embedded store of that layout.
std::vector<std::u16string> FileSchemaStatements(const kxdb::Dialect& dialect, StoreLayout layout);

// "ALTER TABLE <table> ADD COLUMN <column> <type>" with the column's type in
// the dialect's form.
std::u16string AddColumnStatement(const kxdb::Dialect& dialect, std::u16string_view table,
                                  const ColumnDef& column);

}  // namespace kxls
