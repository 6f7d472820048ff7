/*
 * Wraps one SQLite connection per project database for the settings table. OpenForReading and
 * OpenForWriting check the file or its directory, open the connection in serialized mode with a
 * busy timeout, and verify or create TcfgSystem. Read, Write and List each prepare a fresh
 * statement from the fixed SQL texts and bind section, key and value as parameters under mu_. The
 * connection is closed when the store is destroyed.
 */
#include "config_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>

#include "kx/utf.h"
#include "sqlite_statement.h"

namespace kxrt {
namespace {

using kx::Status;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS TcfgSystem(Section TEXT NOT NULL COLLATE NOCASE, "
    "Key TEXT NOT NULL COLLATE NOCASE, Value TEXT, PRIMARY KEY(Section, Key))";
constexpr const char* kSelect =
    "SELECT Value FROM TcfgSystem WHERE Section = ?1 COLLATE NOCASE AND Key = ?2 COLLATE NOCASE";
// INSERT OR REPLACE acts on the case-insensitive primary key, so one row remains per section and
// key, whatever the spelling.
constexpr const char* kUpsert = "INSERT OR REPLACE INTO TcfgSystem(Section, Key, Value) "
                                "VALUES(?1, ?2, ?3)";
constexpr const char* kSelectAll =
    "SELECT Section, Key, Value FROM TcfgSystem "
    "ORDER BY Section COLLATE NOCASE, Key COLLATE NOCASE";

Status OpenDb(const std::string& path, int flags, sqlite3** out) {
  sqlite3* db = nullptr;
  // sqlite3_open_v2 can return a handle even on failure, so the error message is read from it
  // before it is closed.
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    Status s = SqlError(db, "cannot open project database " + path);
    sqlite3_close(db);
    return s;
  }
  // Waits up to 5000 ms on a locked database before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  *out = db;
  return Status::OK();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ConfigStore::~ConfigStore() { sqlite3_close(db_); }

Status ConfigStore::OpenForReading(const std::string& path, std::unique_ptr<ConfigStore>* out) {
  out->reset();
  // A missing file is reported as NotFound here rather than as an open error.
  if (path.empty() || !FileExists(path)) {
    return Status::NotFound("project database " + path + " not found");
  }
  sqlite3* db = nullptr;
  Status s = OpenDb(path, SQLITE_OPEN_READONLY, &db);
  if (!s.ok()) return s;
  // Owned from here on, so every early return below closes the connection.
  std::unique_ptr<ConfigStore> store(new ConfigStore(db, path, true));
  // Preparing reads the schema: a missing table or a file that is no
  // database fails here rather than at the first read.
  if (!Stmt(db, kSelect).ok()) return SqlError(db, "no settings table in " + path);
  *out = std::move(store);
  return Status::OK();
}

Status ConfigStore::OpenForWriting(const std::string& path, std::unique_ptr<ConfigStore>* out) {
  out->reset();
  if (path.empty()) return Status::InvalidArgument("no project database path");
  // Only a missing file needs the directory check; an empty parent means the current directory.
  if (!FileExists(path)) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (dir.empty()) dir = ".";
    if (!std::filesystem::is_directory(dir, ec)) {
      return Status::NotFound("directory of project database " + path + " not found");
    }
  }
  sqlite3* db = nullptr;
  Status s = OpenDb(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db);
  if (!s.ok()) return s;
  std::unique_ptr<ConfigStore> store(new ConfigStore(db, path, false));
  // SQLite quietly falls back to reading when the file is write-protected.
  if (sqlite3_db_readonly(db, "main") != 0) {
    return Status::IoError("project database " + path + " is not writable");
  }
  // IF NOT EXISTS leaves an existing table and its rows untouched.
  if (sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqlError(db, "cannot create the settings table in " + path);
  }
  *out = std::move(store);
  return Status::OK();
}

Status ConfigStore::Read(const std::u16string& section, const std::u16string& key,
                         std::optional<std::u16string>* value) {
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, kSelect);
  if (!q.ok()) return SqlError(db_, "cannot read " + path_);
  q.Bind(1, section);
  q.Bind(2, key);
  int rc = q.Step();
  // No row gives NotFound, which ReadValue treats like a NULL Value; a NULL Value itself comes
  // back as nullopt.
  if (rc == SQLITE_DONE) return Status::NotFound("no such setting");
  if (rc != SQLITE_ROW) return SqlError(db_, "cannot read " + path_);
  *value = q.OptionalText(0);
  return Status::OK();
}

Status ConfigStore::Write(const std::u16string& section, const std::u16string& key,
                          const std::u16string& value) {
  // Checked without the lock because readOnly_ never changes after construction.
  if (readOnly_) return Status::Unsupported(path_ + " is open for reading only");
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, kUpsert);
  if (!q.ok()) return SqlError(db_, "cannot write " + path_);
  q.Bind(1, section);
  q.Bind(2, key);
  q.Bind(3, value);
  if (q.Step() != SQLITE_DONE) return SqlError(db_, "cannot write " + path_);
  return Status::OK();
}

Status ConfigStore::List(std::vector<ConfigRow>* rows) {
  // rows is emptied first, so on error it holds only the rows read before the failure.
  rows->clear();
  std::lock_guard<std::mutex> lock(mu_);
  Stmt q(db_, kSelectAll);
  if (!q.ok()) return SqlError(db_, "cannot read " + path_);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    rows->push_back({q.Text(0), q.Text(1), q.OptionalText(2)});
  }
  if (rc != SQLITE_DONE) return SqlError(db_, "cannot read " + path_);
  return Status::OK();
}

}  // namespace kxrt
