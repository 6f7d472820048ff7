// Durability: every store runs in WAL mode (except a database that another
// program owns, which keeps its own journal mode). With FlushFileBuffers set,
// synchronous=FULL syncs the log at each commit, so a committed entry
// survives power loss; otherwise synchronous=NORMAL syncs only at
// checkpoints: a committed entry is in the operating system's cache and
// survives a crash or kill -9 of the process, not a power loss.
#include "store/sqlite_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "kx/calendar.h"
#include "kx/env.h"
#include "kx/path.h"
#include "kx/utf.h"
#include "store/store_errors.h"

namespace kxdb {
namespace {

// Waiting for another connection's lock when the settings give no time-out.
constexpr int kDefaultBusyMillis = 5000;

// The wait for another connection's lock: the time-out in milliseconds,
// computed in 64 bits and held at the most SQLite takes.
int BusyMillis(int32_t timeoutSeconds) {
  if (timeoutSeconds <= 0) return kDefaultBusyMillis;
  return static_cast<int>(
      std::min<int64_t>(int64_t{timeoutSeconds} * 1000, std::numeric_limits<int>::max()));
}

// A failure described by an SQLite record of `code`.
kx::Status Failure(kx::Status::Code status, int code, std::string description) {
  return kx::Status::FromRecord(
      status, {std::string(kSqliteSource), std::move(description), SqliteCodeName(code), code});
}

// By default SQLite reads a double-quoted name that names no column as a
// string literal, so a statement on a logbook that lacks a column would
// succeed and copy the column's name as text. Quoted names are identifiers
// here, as in every other engine.
void DisableQuotedStringLiterals(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
}

kx::Status Fail(sqlite3* db, int code) {
  int extended = db ? sqlite3_extended_errcode(db) : code;
  if ((extended & 0xFF) != (code & 0xFF)) extended = code;
  return Failure(SqliteStatusCode(extended), extended,
                 db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

class SqliteDialectImpl final : public Dialect {
 public:
  bool IsServer() const override { return false; }
  std::u16string QuoteIdentifier(std::u16string_view name) const override {
    return QuoteSqlIdentifier(name);
  }
  std::u16string QuoteLiteral(std::u16string_view value) const override {
    return QuoteSqlLiteral(value);
  }
  std::u16string_view TableExistsQuery() const override {
    return u"SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE";
  }
  // The column affinity of the declared type, by SQLite's rules in their order.
  int StorageClassOf(std::u16string_view declaredType) const override {
    std::string t = kx::Utf16ToUtf8(declaredType);
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto has = [&](const char* part) { return t.find(part) != std::string::npos; };
    if (has("INT")) return kInteger;
    if (has("CHAR") || has("CLOB") || has("TEXT")) return kText;
    if (has("BLOB") || t.empty()) return kBlob;
    if (has("REAL") || has("FLOA") || has("DOUB")) return kReal;
    return kNumeric;
  }
  // What Bind and Column do to a value under its column's affinity: text is
  // cut at a NUL and goes through UTF-8 (a lone surrogate would not come
  // back), a DATE without a calendar date is bound as NULL, and an affinity
  // converts a value of another kind.
  bool ReadsBackAsBound(int storageClass, const Value& v) const override {
    if (std::holds_alternative<std::monostate>(v) || std::holds_alternative<Blob>(v)) return true;
    if (std::holds_alternative<int64_t>(v) || std::holds_alternative<bool>(v)) {
      return storageClass == kInteger || storageClass == kNumeric || storageClass == kBlob;
    }
    if (const auto* s = std::get_if<std::u16string>(&v)) {
      if (storageClass != kText && storageClass != kBlob) return false;
      return TextKeptAsBound(*s);
    }
    if (storageClass != kReal && storageClass != kBlob) return false;
    if (const auto* date = std::get_if<Date>(&v)) {
      kx::DateParts parts;
      return kx::DateToParts(date->value, &parts);
    }
    return std::holds_alternative<double>(v);
  }

 private:
  enum : int { kNumeric = 1, kInteger, kText, kReal, kBlob };
};

const SqliteDialectImpl kDialect;

int Bind(sqlite3_stmt* stmt, std::span<const Value> params) {
  int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 0; i < count && i < static_cast<int>(params.size()); ++i) {
    const Value& v = params[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i + 1, *d);
    } else if (const auto* s = std::get_if<std::u16string>(&v)) {
      std::string utf8 = kx::Utf16ToUtf8(StoredText(*s));
      rc = sqlite3_bind_text(stmt, i + 1, utf8.data(), static_cast<int>(utf8.size()),
                             SQLITE_TRANSIENT);
    } else if (const auto* date = std::get_if<Date>(&v)) {
      kx::DateParts parts;
      rc = kx::DateToParts(date->value, &parts)
               ? sqlite3_bind_double(stmt, i + 1, date->value)  // DATE columns are REAL
               : sqlite3_bind_null(stmt, i + 1);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      rc = sqlite3_bind_int(stmt, i + 1, *b ? 1 : 0);
    } else if (const auto* blob = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob(stmt, i + 1, blob->bytes.data(), static_cast<int>(blob->bytes.size()),
                             SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(stmt, i + 1);
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

Value Column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return int64_t{sqlite3_column_int64(stmt, i)};
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_NULL:
      return std::monostate{};
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      return Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)))};
    }
    default: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return kx::Utf8ToUtf16(std::string_view(text ? text : "", static_cast<size_t>(n)));
    }
  }
}

// Column into *out, reusing the string's buffer when the row is reused.
void AssignColumn(sqlite3_stmt* stmt, int i, Value* out) {
  if (sqlite3_column_type(stmt, i) != SQLITE_TEXT) {
    *out = Column(stmt, i);
    return;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  const int n = sqlite3_column_bytes(stmt, i);
  if (!std::holds_alternative<std::u16string>(*out)) *out = std::u16string();
  kx::Utf8ToUtf16Into(std::string_view(text ? text : "", static_cast<size_t>(n)),
                      &std::get<std::u16string>(*out));
}

class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~SqliteStatement() override { sqlite3_finalize(stmt_); }
  kx::Status Execute(std::span<const Value> params) override {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    int rc = Bind(stmt_, params);
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
      }
    }
    if (rc != SQLITE_DONE && rc != SQLITE_OK) {
      kx::Status st = Fail(db_, rc);
      sqlite3_reset(stmt_);
      return st;
    }
    sqlite3_reset(stmt_);
    return kx::Status::OK();
  }
  kx::Status ExecuteForRowKey(std::span<const Value> params, int64_t* key) override {
    kx::Status st = Execute(params);
    if (st.ok()) *key = sqlite3_last_insert_rowid(db_);
    return st;
  }
  kx::Status Query(std::span<const Value> params, std::vector<Row>* rows) override {
    rows->clear();
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    int rc = Bind(stmt_, params);
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
        const int cols = sqlite3_column_count(stmt_);
        Row& row = rows->emplace_back();
        row.reserve(static_cast<size_t>(cols));
        for (int c = 0; c < cols; ++c) row.push_back(Column(stmt_, c));
      }
    }
    kx::Status st = rc == SQLITE_DONE || rc == SQLITE_OK ? kx::Status::OK() : Fail(db_, rc);
    sqlite3_reset(stmt_);
    return st;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override { sqlite3_close_v2(db_); }

  const Dialect& dialect() const override { return kDialect; }

  // PRAGMA table_info: each column's name and, when asked, its declared
  // type ("" for none).
  kx::Status TableColumnTypes(std::u16string_view table, std::vector<std::u16string>* columns,
                              std::vector<std::u16string>* types) override {
    columns->clear();
    if (types) types->clear();
    std::vector<Row> rows;
    kx::Status st = Query(u"PRAGMA table_info(" + QuoteSqlIdentifier(table) + u")", {}, &rows);
    if (!st.ok()) return st;
    for (const Row& row : rows) {
      if (row.size() < 3 || !std::holds_alternative<std::u16string>(row[1])) continue;
      columns->push_back(std::get<std::u16string>(row[1]));
      if (types) {
        const auto* type = std::get_if<std::u16string>(&row[2]);
        types->push_back(type ? *type : u"");
      }
    }
    if (columns->empty()) {
      return Failure(kx::Status::Code::kNoSuchTable, SQLITE_ERROR,
                     "no such table: " + kx::Utf16ToUtf8(table));
    }
    return kx::Status::OK();
  }
  kx::Status QueryEach(std::u16string_view sql, std::span<const Value> params,
                       const RowVisitor& each) override {
    std::string utf8 = kx::Utf16ToUtf8(sql);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, utf8.c_str(), static_cast<int>(utf8.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return Fail(db_, rc);
    if (!stmt) return kx::Status::OK();
    rc = Bind(stmt, params);
    Row row;
    if (rc == SQLITE_OK) {
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const int n = sqlite3_column_count(stmt);
        row.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) AssignColumn(stmt, i, &row[static_cast<size_t>(i)]);
        if (!each(row)) {
          rc = SQLITE_DONE;
          break;
        }
      }
    }
    kx::Status st = (rc == SQLITE_DONE || rc == SQLITE_OK) ? kx::Status::OK() : Fail(db_, rc);
    sqlite3_finalize(stmt);
    return st;
  }
  kx::Status Prepare(std::u16string_view sql, std::unique_ptr<Statement>* out) override {
    std::string utf8 = kx::Utf16ToUtf8(sql);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, utf8.c_str(), static_cast<int>(utf8.size()),
                                SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) return Fail(db_, rc);
    *out = std::make_unique<SqliteStatement>(db_, stmt);
    return kx::Status::OK();
  }

 private:
  // Runs every statement of sql in turn; each takes the parameters it has.
  kx::Status Run(std::u16string_view sql, std::span<const Value> params,
                 std::vector<Row>* rows) override {
    std::string utf8 = kx::Utf16ToUtf8(sql);
    const char* tail = utf8.c_str();
    const char* end = tail + utf8.size();
    while (tail < end) {
      const char* begin = tail;
      sqlite3_stmt* stmt = nullptr;
      int rc = sqlite3_prepare_v2(db_, begin, static_cast<int>(end - begin), &stmt, &tail);
      if (rc != SQLITE_OK) return Fail(db_, rc);
      if (!stmt) break;  // only white space or comments left
      rc = Bind(stmt, params);
      if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
          if (!rows) continue;
          Row row;
          int n = sqlite3_column_count(stmt);
          row.reserve(static_cast<size_t>(n));
          for (int i = 0; i < n; ++i) row.push_back(Column(stmt, i));
          rows->push_back(std::move(row));
        }
      }
      if (rc != SQLITE_DONE && rc != SQLITE_OK) {
        kx::Status st = Fail(db_, rc);
        sqlite3_finalize(stmt);
        return st;
      }
      sqlite3_finalize(stmt);
    }
    return kx::Status::OK();
  }

  sqlite3* db_;
};

}  // namespace

std::u16string QuoteSqlIdentifier(std::u16string_view name) {
  std::u16string out = u"\"";
  for (char16_t c : name) {
    if (c == u'"') out += u'"';
    out += c;
  }
  return out + u"\"";
}

std::u16string QuoteSqlLiteral(std::u16string_view value) {
  std::u16string out = u"'";
  for (char16_t c : value) {
    if (c == u'\'') out += u'\'';
    out += c;
  }
  return out + u"'";
}

const Dialect& SqliteDialect() { return kDialect; }

kx::Status OpenPrivateStore(std::unique_ptr<Connection>* out) {
  out->reset();
  sqlite3* db = nullptr;
  // An empty name is a private temporary database of this connection.
  // URIs: a store it attaches may be named as one (AttachName).
  int rc = sqlite3_open_v2(
      "", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
      nullptr);
  if (rc != SQLITE_OK) {
    kx::Status st = Fail(db, rc).WithCode(kx::Status::Code::kIoError);
    sqlite3_close_v2(db);
    return st;
  }
  sqlite3_extended_result_codes(db, 1);
  DisableQuotedStringLiterals(db);
  sqlite3_busy_timeout(db, kDefaultBusyMillis);
  *out = std::make_unique<SqliteConnection>(db);
  return kx::Status::OK();
}

namespace {

bool InWritableDirectory(const std::string& path) {
  return kx::Env::Default()->IsWritable(kx::DirName(path));
}

// Whether a write-ahead log with content lies beside the file at path.
bool LogLeftBeside(const std::string& path) {
  kx::Env::FileStat wal;
  return kx::Env::Default()->LinkStat(path + "-wal", &wal).ok() && wal.size > 0;
}

// Whether the file at path is read as immutable: its directory cannot be
// written, so no shared-memory file can be made beside it, and no
// write-ahead log holds entries the file itself does not.
bool ReadsImmutable(const std::string& path) {
  return !InWritableDirectory(path) && !LogLeftBeside(path);
}

kx::Status LeftLogFailure(const std::string& path) {
  return Failure(kx::Status::Code::kIoError, SQLITE_CANTOPEN,
                 "its write-ahead log holds entries not yet in the file, and the directory "
                 "cannot be written to read them: " +
                     path);
}

// A file URI of path that reads it as immutable.
std::string ImmutableUri(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return uri + "?mode=ro&immutable=1";
}

}  // namespace

kx::Status UnreadableLeftLog(std::u16string_view path) {
  const std::string p = kx::Utf16ToUtf8(path);
  if (InWritableDirectory(p) || !LogLeftBeside(p)) return kx::Status::OK();
  return LeftLogFailure(p);
}

std::u16string AttachName(std::u16string_view path) {
  const std::string p = kx::Utf16ToUtf8(path);
  return ReadsImmutable(p) ? kx::Utf8ToUtf16(ImmutableUri(p)) : std::u16string(path);
}

kx::Status OpenSqliteStore(const StoreParams& params, bool create,
                           std::unique_ptr<Connection>* out) {
  out->reset();
  std::string path = kx::Utf16ToUtf8(params.databaseName);
  kx::Env::FileStat st;
  const bool present = kx::Env::Default()->LinkStat(path, &st).ok();
  using Code = kx::Status::Code;
  if (present && st.kind != kx::Env::FileStat::Kind::kRegular) {
    return Failure(Code::kIoError, SQLITE_CANTOPEN, "not a regular file: " + path);
  }
  if (!present && !create) {
    return Failure(Code::kIoError, SQLITE_CANTOPEN, "unable to open database file: " + path);
  }
  // An empty file is an empty database to SQLite, which would write a new
  // header into it; a store that should exist is never empty.
  if (present && !create && st.size == 0) {
    return Failure(Code::kIoError, SQLITE_NOTADB, "file is empty, not a database: " + path);
  }
  // Where nothing can be written, asking to write changes nothing: the
  // caller's first write fails as it would have.
  bool immutable = false;
  if (present && !create && !InWritableDirectory(path)) {
    if (LogLeftBeside(path)) return LeftLogFailure(path);
    immutable = true;
  }
  const bool readOnly = params.readOnly || immutable;
  int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX;
  flags |= readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (create && !readOnly) flags |= SQLITE_OPEN_CREATE;
  if (immutable) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(immutable ? ImmutableUri(path).c_str() : path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    kx::Status failed = Fail(db, rc);
    sqlite3_close_v2(db);
    return failed.ok() ? Failure(Code::kIoError, rc, sqlite3_errstr(rc)) : failed;
  }
  sqlite3_extended_result_codes(db, 1);
  DisableQuotedStringLiterals(db);
  sqlite3_busy_timeout(db, BusyMillis(params.timeoutSeconds));
  auto conn = std::make_unique<SqliteConnection>(db);
  // Read the schema first: a file that is not a database, or is damaged,
  // fails here, before the journal mode writes anything.
  kx::Status opened = conn->Execute(u"SELECT count(*) FROM sqlite_master");
  if (opened.ok() && !readOnly && !params.keepJournalMode) {
    opened = conn->Execute(u"PRAGMA journal_mode=WAL");
  }
  if (opened.ok()) {
    opened = conn->Execute(params.flushFileBuffers ? u"PRAGMA synchronous=FULL"
                                                   : u"PRAGMA synchronous=NORMAL");
  }
  if (!opened.ok()) {
    // Every failure to open a store is a failure to reach it, whatever the
    // engine's code for the first statement; the record keeps that code, so
    // that IsDamagedStoreError tells a damaged file from a locked one.
    return opened.WithCode(Code::kIoError);
  }
  *out = std::move(conn);
  return kx::Status::OK();
}

}  // namespace kxdb
