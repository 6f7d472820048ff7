// A prepared SQLite statement that finalises itself, and the status of a
// failed call, for the stand-ins' own databases (the project database and
// the configuration store).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kx/status.h"
#include "kx/types.h"
#include "kx/utf.h"

namespace kxrt {

inline kx::Status SqlError(sqlite3* db, const std::string& what) {
  return kx::Status::IoError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  void Bind(int i, LONG v) { sqlite3_bind_int64(stmt_, i, v); }
  void Bind(int i, const std::u16string& s) {
    std::string u = kx::Utf16ToUtf8(s);
    sqlite3_bind_text(stmt_, i, u.data(), static_cast<int>(u.size()), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(stmt_); }

  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  // The column's text; empty for NULL.
  std::u16string Text(int col) const { return OptionalText(col).value_or(u""); }
  // The column's text; none for NULL.
  std::optional<std::u16string> OptionalText(int col) const {
    if (IsNull(col)) return std::nullopt;
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    if (!t) return std::u16string();
    const int n = sqlite3_column_bytes(stmt_, col);
    return kx::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(t), n));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace kxrt
