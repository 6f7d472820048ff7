// The store layer: one small interface over the two database engines that
// hold logbooks. A store is named by one string: "@SQL@<database>" is a
// server store (PostgreSQL, the rest is the database; an empty rest is the
// server without a database), any other name is the path of an embedded store
// (an SQLite file). Nothing outside this layer includes sqlite3.h or
// libpq-fe.h.
//
// Results are kx::Status values carrying the engine's error records, their
// codes mapped from the engines' own in one place (store_errors.cc): OK;
// kStatementError (an object exists already, or the statement has errors;
// 0x80040E14 at the binary boundary); kConstraint (a unique index or a
// constraint refused the row; 0x80040E2F); kNoSuchTable (0x80040E37);
// kIoError (cannot connect, or any other failure; E_FAIL).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kx/status.h"
#include "kx/types.h"

namespace kxdb {

// A value bound to a parameter or read from a column. Dates travel as DATE
// numbers (double): embedded stores keep them as REAL, server stores as
// timestamps converted at the edge.
//
// Both engines bind alike what only one of them could keep:
//   - a text ends at its first NUL (U+0000): a server keeps no NUL in text,
//     so the embedded store drops the rest too;
//   - a Date that is no calendar date of the years 100 to 9999 (NaN and
//     the infinities included) is stored as NULL.
struct Date {
  DATE value = 0;
  friend bool operator==(const Date&, const Date&) = default;
};
// Raw bytes for a BLOB / bytea column (bound only; read back as hex text).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};
using Value = std::variant<std::monostate, int64_t, double, std::u16string, Date, bool, Blob>;
using Row = std::vector<Value>;

// The bytes of a BLOB / bytea column as read back; a text stored in its
// place (by hand) reads as its UTF-8 bytes.
std::string BytesOf(const Value& v);

// The text a store keeps of s: everything before its first NUL.
inline std::u16string_view StoredText(std::u16string_view s) { return s.substr(0, s.find(u'\0')); }

// Whether a store surely keeps s as it is: no NUL (cut there) and no
// surrogate code unit (a lone one does not survive UTF-8; pairs are left
// to the read-back too, which costs only speed).
inline bool TextKeptAsBound(std::u16string_view s) {
  for (char16_t c : s) {
    if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return false;
  }
  return true;
}

// An integer read back from a column: an integer, a boolean (1 or 0) or a
// REAL cut to its whole part; 0 for NULL and anything else.
inline int64_t AsInt(const Value& v) {
  if (const auto* n = std::get_if<int64_t>(&v)) return *n;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  return 0;
}

// A text read back from a column; empty for NULL and anything else.
inline std::u16string_view AsText(const Value& v) {
  const auto* s = std::get_if<std::u16string>(&v);
  return s ? std::u16string_view(*s) : std::u16string_view();
}

// A date read back from a column: a Date (server), a REAL (embedded) or an
// integer; 0 for NULL and anything else.
inline DATE DateOf(const Value& v) {
  if (const auto* d = std::get_if<Date>(&v)) return d->value;
  if (const auto* f = std::get_if<double>(&v)) return *f;
  if (const auto* n = std::get_if<int64_t>(&v)) return static_cast<DATE>(*n);
  return 0;
}

// What a server store's name begins with; the database name follows.
inline constexpr std::u16string_view kServerStorePrefix = u"@SQL@";

// How to reach a store.
struct StoreParams {
  std::u16string databaseName;  // "@SQL@<db>" or a file path
  std::u16string server;        // server stores: libpq host[:port] or socket directory
  std::u16string user;          // empty: the operating system's own authentication
  std::u16string password;      // never reported, traced or written
  int32_t timeoutSeconds = 0;   // > 0: connect time-out
  bool flushFileBuffers = false;  // committed data survives power loss, not only a crash
  bool readOnly = false;
  // Embedded stores: leave the file in the journal mode it has, for a
  // database that another program owns; otherwise it is switched to WAL.
  bool keepJournalMode = false;
};

// One error record of a failed call, from the engine's own error information
// (or the system's, for the file operations below).
using ErrorRecord = kx::ErrorRecord;

// The engine's form of a statement: identifier quoting, types, dates, and
// the statements each engine words its own way.
class Dialect {
 public:
  virtual ~Dialect() = default;
  virtual bool IsServer() const = 0;
  // A quoted identifier ("Logbook#2026-12-12" with inner quotes doubled).
  virtual std::u16string QuoteIdentifier(std::u16string_view name) const = 0;
  // A quoted string literal for the few statements that cannot bind.
  virtual std::u16string QuoteLiteral(std::u16string_view value) const = 0;
  // A query with one "?" (the table name) that gives a row when the table
  // exists.
  virtual std::u16string_view TableExistsQuery() const = 0;
  // A date as the engine keeps it, so that a range noted from the dates
  // written matches what a reader of the rows gets back.
  virtual DATE StoredDate(DATE date) const { return date; }
  // The class a column's declared type gives the values stored in it, and
  // whether a value bound to a column of that class reads back exactly as
  // bound, so that a writer may take the row it bound for the row stored.
  // Engines that cannot promise it answer false.
  virtual int StorageClassOf(std::u16string_view declaredType) const {
    (void)declaredType;
    return 0;
  }
  virtual bool ReadsBackAsBound(int storageClass, const Value& bound) const {
    (void)storageClass;
    (void)bound;
    return false;
  }
  // The value a column of that class keeps of a bound value, where the
  // engine promises it (false: only the row read back tells). An engine
  // that changes no value it keeps answers with ReadsBackAsBound.
  virtual bool StoredValue(int storageClass, const Value& bound, Value* stored) const {
    if (!ReadsBackAsBound(storageClass, bound)) return false;
    *stored = bound;
    return true;
  }
};

// A statement prepared once and run many times (the insert of every entry).
class Statement {
 public:
  virtual ~Statement() = default;
  virtual kx::Status Execute(std::span<const Value> params) = 0;
  // Runs it as a query (an INSERT ... RETURNING); *rows receives every row.
  virtual kx::Status Query(std::span<const Value> params, std::vector<Row>* rows) = 0;
  // Runs an INSERT of one row and gives the row key the engine assigned it;
  // Unsupported where the engine has none to give without RETURNING.
  virtual kx::Status ExecuteForRowKey(std::span<const Value> params, int64_t* key) {
    (void)params;
    (void)key;
    return kx::Status::Unsupported("no row key without RETURNING");
  }
};

// An open store. Not thread-safe: one owner uses it under its own lock.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual const Dialect& dialect() const = 0;

  // Runs a statement that returns no rows, with bound parameters ($1 / ?1
  // markers are written as "?" here; the connection numbers them).
  kx::Status Execute(std::u16string_view sql, std::span<const Value> params = {}) {
    return Run(sql, params, nullptr);
  }
  // Runs a query; *rows receives every row.
  kx::Status Query(std::u16string_view sql, std::span<const Value> params, std::vector<Row>* rows) {
    rows->clear();
    return Run(sql, params, rows);
  }
  // Runs a query and hands each row to `each` as it is read, without keeping
  // the rows: large results cost one row of memory here. The row passed is
  // reused for the next one. `each` returning false stops the read (OK).
  using RowVisitor = std::function<bool(const Row&)>;
  virtual kx::Status QueryEach(std::u16string_view sql, std::span<const Value> params,
                               const RowVisitor& each) {
    std::vector<Row> rows;
    kx::Status st = Query(sql, params, &rows);
    if (!st.ok()) return st;
    for (const Row& row : rows) {
      if (!each(row)) break;
    }
    return kx::Status::OK();
  }
  // Whether a table of that name exists.
  kx::Status TableExists(std::u16string_view table, bool* exists);
  // The table's column names in ordinal order; kNoSuchTable if it has none.
  kx::Status TableColumns(std::u16string_view table, std::vector<std::u16string>* columns) {
    return TableColumnTypes(table, columns, nullptr);
  }
  // The same with the declared type of each column (types may be null).
  virtual kx::Status TableColumnTypes(std::u16string_view table,
                                      std::vector<std::u16string>* columns,
                                      std::vector<std::u16string>* types) {
    (void)table;
    (void)columns;
    (void)types;
    return kx::Status::Unsupported("no column listing");
  }
  // Prepares a statement ("?" markers) for repeated execution. The statement
  // must not outlive its connection. The default runs Execute each time.
  virtual kx::Status Prepare(std::u16string_view sql, std::unique_ptr<Statement>* out);
  // True once the connection to a server is lost; it cannot be used again.
  virtual bool Broken() const { return false; }

 protected:
  // The engine's statement execution; rows null = no rows wanted.
  virtual kx::Status Run(std::u16string_view sql, std::span<const Value> params,
                         std::vector<Row>* rows) = 0;
};

// Where the engines' notices go (a server's NOTICE and WARNING messages):
// the log server points them at its trace; without a sink they are dropped
// (an engine's default would print them on the host's stderr).
using NoticeSink = void (*)(const std::string& notice);
void SetNoticeSink(NoticeSink sink);
void Notice(const std::string& notice);

// Opens a store. An embedded store that does not exist fails (kIoError)
// unless create is set.
kx::Status OpenStore(const StoreParams& params, bool create, std::unique_ptr<Connection>* out);

// OK when the table exists, kNoSuchTable when it does not, else the
// failure of asking: for readers that treat a missing table as an answer.
kx::Status RequireTable(Connection& db, std::u16string_view table);

// Opens a private, temporary embedded store: it has no name another
// connection could open, and the engine deletes it when the connection
// closes.
kx::Status OpenPrivateStore(std::unique_ptr<Connection>* out);
// The name under which a private store attaches the embedded store at path
// to read it (ATTACH DATABASE ?): the path itself, or where the embedded
// store is read as immutable (see OpenSqliteStore), a name that says so.
std::u16string AttachName(std::u16string_view path);
// The failure that explains why the embedded store at path cannot be read
// where this process may not write: a write-ahead log beside it holds
// entries the file does not. OK where that is not so.
kx::Status UnreadableLeftLog(std::u16string_view path);

// Whether a failed OpenStore or statement found a damaged embedded store: a
// file that is not a database, is empty or truncated (SQLITE_NOTADB,
// SQLITE_CORRUPT). A file locked by another connection, one that cannot be
// read or written, or a missing one is not damaged: it may work again, so it
// must not be replaced.
bool IsDamagedStoreError(const kx::Status& status);
// Whether an embedded store opened but refused a statement (SQLITE_ERROR: no
// such table or column): a database without a usable entry table, once its
// upgrade was tried.
bool IsUnusableStoreError(const kx::Status& status);

// An embedded store is its file plus the side files "-wal", "-shm" and
// "-journal"; a committed entry may still live only in "-wal". These treat
// them as one. Failures carry a "System" error record whose nativeCode is the
// errno (ENOENT 2, EEXIST 17, ...). REQUIRES: no connection has the store open.

// Deletes the file and its side files; missing ones are fine. When the file
// itself cannot be deleted its side files are kept, since they belong to a
// store that still exists.
kx::Status RemoveStoreFiles(const std::u16string& path);
// Moves the file and its side files to `to` (plus the same suffixes), never
// replacing anything: when `to` or one of its side files exists, or the file
// cannot be moved, nothing is moved. A side file that cannot be moved puts
// back what was moved.
kx::Status MoveStoreFiles(const std::u16string& from, const std::u16string& to);

// Whether a server database exists, asked of the maintenance database
// "postgres".
kx::Status DatabaseExists(const StoreParams& server, const std::u16string& database, bool* exists);

}  // namespace kxdb
