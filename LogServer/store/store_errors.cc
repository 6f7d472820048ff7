#include "store/store_errors.h"

#include <sqlite3.h>

#include <utility>

namespace kxdb {
namespace {

std::vector<ErrorRecord>& Records() {
  thread_local std::vector<ErrorRecord> records;
  return records;
}

}  // namespace

const std::vector<ErrorRecord>& ThreadErrorRecords() { return Records(); }

void ClearThreadErrors() { Records().clear(); }

void AddThreadError(ErrorRecord record) { Records().push_back(std::move(record)); }

// Only the embedded engine tells a damaged file from an unreachable one; its
// records are told apart by source, since a system record's errno can have
// the same number (ETXTBSY is 26, like SQLITE_NOTADB).
bool IsDamagedStoreError() {
  for (const ErrorRecord& r : Records()) {
    if (r.source != kSqliteSource) continue;
    const int64_t primary = r.nativeCode & 0xFF;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
  }
  return false;
}

bool IsUnusableStoreError() {
  for (const ErrorRecord& r : Records()) {
    if (r.source == kSqliteSource && (r.nativeCode & 0xFF) == SQLITE_ERROR) return true;
  }
  return false;
}

HRESULT SqliteCodeToHResult(int extendedCode) {
  switch (extendedCode & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return S_OK;
    case SQLITE_CONSTRAINT:
      return kIntegrityViolation;
    case SQLITE_ERROR:
      return kObjectExists;  // "the statement has errors" (syntax, unknown name)
    case SQLITE_NOMEM:
      return E_OUTOFMEMORY;
    default:  // CANTOPEN, NOTADB, CORRUPT, BUSY, LOCKED, IOERR, READONLY, ...
      return E_FAIL;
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

HRESULT SqlStateToHResult(std::string_view sqlState) {
  if (sqlState.size() != 5) return E_FAIL;  // no connection, or no state at all
  std::string_view cls = sqlState.substr(0, 2);
  // Class 23 is a constraint; class 22 a value the column refused (too long
  // for its width, not a number, out of range): both are the row's fault,
  // not the connection's.
  if (cls == "23" || cls == "22") return kIntegrityViolation;
  // 42P07 table, 42P06 schema, 42710 object, 42P04 database exists, and the
  // rest of class 42: syntax errors and access rule violations.
  if (cls == "42") return kObjectExists;
  if (cls == "08") return E_FAIL;  // connection exceptions
  return E_FAIL;
}

}  // namespace kxdb
