#include "store/store_errors.h"

#include <sqlite3.h>

#include <initializer_list>

namespace kxdb {

namespace {

// Only the embedded engine tells a damaged file from an unreachable one; its
// records are told apart by source, since a system record's errno can have
// the same number (ETXTBSY is 26, like SQLITE_NOTADB).
bool HasSqliteCode(const kx::Status& status, std::initializer_list<int> primaries) {
  for (const ErrorRecord& r : status.records()) {
    if (r.source != kSqliteSource) continue;
    for (int primary : primaries) {
      if ((r.nativeCode & 0xFF) == primary) return true;
    }
  }
  return false;
}

}  // namespace

bool IsDamagedStoreError(const kx::Status& status) {
  return HasSqliteCode(status, {SQLITE_CORRUPT, SQLITE_NOTADB});
}

bool IsUnusableStoreError(const kx::Status& status) {
  return HasSqliteCode(status, {SQLITE_ERROR});
}

kx::Status::Code SqliteStatusCode(int extendedCode) {
  using Code = kx::Status::Code;
  switch (extendedCode & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return Code::kOk;
    case SQLITE_CONSTRAINT: return Code::kConstraint;
    case SQLITE_ERROR:
      return Code::kStatementError;  // "the statement has errors" (syntax, unknown name)
    case SQLITE_NOMEM: return Code::kOutOfMemory;
    default:  // CANTOPEN, NOTADB, CORRUPT, BUSY, LOCKED, IOERR, READONLY, ...
      return Code::kIoError;
  }
}

std::string SqliteCodeName(int extendedCode) {
  // sqlite3_errstr gives the English sentence; the record keeps a stable
  // symbolic name of the primary code next to the extended number.
  static constexpr const char* kNames[] = {
      "SQLITE_OK",       "SQLITE_ERROR",    "SQLITE_INTERNAL", "SQLITE_PERM",
      "SQLITE_ABORT",    "SQLITE_BUSY",     "SQLITE_LOCKED",   "SQLITE_NOMEM",
      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",   "SQLITE_CORRUPT",
      "SQLITE_NOTFOUND", "SQLITE_FULL",     "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",
      "SQLITE_EMPTY",    "SQLITE_SCHEMA",   "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT",
      "SQLITE_MISMATCH", "SQLITE_MISUSE",   "SQLITE_NOLFS",    "SQLITE_AUTH",
      "SQLITE_FORMAT",   "SQLITE_RANGE",    "SQLITE_NOTADB",   "SQLITE_NOTICE",
      "SQLITE_WARNING"};
  int primary = extendedCode & 0xFF;
  if (primary >= 0 && primary < static_cast<int>(std::size(kNames))) return kNames[primary];
  return "SQLITE_" + std::to_string(extendedCode);
}

kx::Status::Code SqlStateStatusCode(std::string_view sqlState) {
  using Code = kx::Status::Code;
  if (sqlState.size() != 5) return Code::kIoError;  // no connection, or no state at all
  std::string_view cls = sqlState.substr(0, 2);
  // Class 23 is a constraint; class 22 a value the column refused (too long
  // for its width, not a number, out of range): both are the row's fault,
  // not the connection's.
  if (cls == "23" || cls == "22") return Code::kConstraint;
  // 42P07 table, 42P06 schema, 42710 object, 42P04 database exists, and the
  // rest of class 42: syntax errors and access rule violations.
  if (cls == "42") return Code::kStatementError;
  return Code::kIoError;  // connection exceptions (class 08) and the rest
}

}  // namespace kxdb
