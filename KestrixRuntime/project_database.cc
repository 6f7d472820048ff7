/*
 * Wraps one SQLite connection to the project database. Open checks that the file exists, picks
 * read-only mode from write access, opens without the create flag and, on a writable file, creates
 * the runtime tables in one transaction, seeding TrtTexts only when that table is new. Load then
 * reads the four tables into plain row structs, and PutText, PutUser and DeleteUser each write one
 * row. Every method that touches the connection, Open aside, holds mu_, so calls on one object run
 * one at a time; writes to a read-only file return Unsupported before SQLite is touched.
 */
#include "project_database.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kx/utf.h"
#include "sqlite_statement.h"

namespace kxrt {
namespace {

using kx::Status;

// Twelve slots fit the months; the day tables fill seven and leave the rest null, which
// DefaultTexts never reads because it is given the count.
struct Names {
  const char16_t* german[12];
  const char16_t* english[12];
};

constexpr Names kFullDays = {
    {u"Sonntag", u"Montag", u"Dienstag", u"Mittwoch", u"Donnerstag", u"Freitag", u"Samstag"},
    {u"Sunday", u"Monday", u"Tuesday", u"Wednesday", u"Thursday", u"Friday", u"Saturday"}};
constexpr Names kShortDays = {{u"So", u"Mo", u"Di", u"Mi", u"Do", u"Fr", u"Sa"},
                              {u"Sun", u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat"}};
constexpr Names kFullMonths = {
    {u"Januar", u"Februar", u"März", u"April", u"Mai", u"Juni", u"Juli", u"August",
     u"September", u"Oktober", u"November", u"Dezember"},
    {u"January", u"February", u"March", u"April", u"May", u"June", u"July", u"August",
     u"September", u"October", u"November", u"December"}};
constexpr Names kShortMonths = {
    {u"Jan", u"Feb", u"März", u"Apr", u"Mai", u"Jun", u"Jul", u"Aug", u"Sept", u"Okt", u"Nov",
     u"Dez"},
    {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun", u"Jul", u"Aug", u"Sep", u"Oct", u"Nov",
     u"Dec"}};

// IF NOT EXISTS makes these statements harmless on every writable open; TrtTexts is kept apart
// because whether it already exists decides whether defaults are seeded.
constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS TrtUsers(UserName TEXT PRIMARY KEY, FullName TEXT)",
    "CREATE TABLE IF NOT EXISTS TrtClients(ClientID INTEGER PRIMARY KEY, UserName TEXT, "
    "Machine TEXT)",
    "CREATE TABLE IF NOT EXISTS TrtVariables(Name TEXT PRIMARY KEY, Type INTEGER, Value TEXT, "
    "Traced INTEGER)",
};
// Has no IF NOT EXISTS because it runs only after the check found no TrtTexts.
constexpr const char* kCreateTexts =
    "CREATE TABLE TrtTexts(TextID INTEGER, Language INTEGER, TextKey TEXT, TextGroup INTEGER, "
    "Text TEXT, PRIMARY KEY(TextID, Language))";

}  // namespace

std::vector<TextRow> DefaultTexts() {
  std::vector<TextRow> rows;
  // Numbers 900GGGKK: group -GGG, key KK; the same number in both languages.
  auto add = [&](LONG group, const Names& names, int count) {
    for (int i = 0; i < count; ++i) {
      // Example: group -106, i = 0 gives 90000000 + 106 * 100 + 1 = 90010601; group -109, i = 11
      // gives 90010912; the key is the one-based index as decimal text.
      LONG id = 90000000 + (-group) * 100 + (i + 1);
      std::u16string key = kx::Utf8ToUtf16(std::to_string(i + 1));
      // The German names go under 1031 and the English ones under 1033, with the same id and key.
      rows.push_back({id, 1031, key, group, names.german[i]});
      rows.push_back({id, 1033, key, group, names.english[i]});
    }
  };
  add(-106, kFullDays, 7);
  add(-108, kShortDays, 7);
  add(-107, kFullMonths, 12);
  add(-109, kShortMonths, 12);
  const struct {
    const char16_t* key;
    const char16_t* pattern;
  } patterns[] = {{u"ShortTime", u"HH:mm"},
                  {u"LongTime", u"HH:mm:ss"},
                  {u"UserDefinedTime", u"HH:mm:ss.fff"}};
  // Same 900GGGKK scheme for group -114: 90000000 + 114 * 100 + 1, then 02 and 03, although these
  // rows use the pattern name, not the number, as TextKey.
  LONG id = 90011401;
  for (const auto& p : patterns) {
    for (LONG lang : {1031, 1033}) rows.push_back({id, lang, p.key, -114, p.pattern});
    ++id;
  }
  return rows;
}

ProjectDatabase::~ProjectDatabase() { sqlite3_close(db_); }

Status ProjectDatabase::Open(const std::string& path, std::unique_ptr<ProjectDatabase>* out) {
  // Cleared first, so on every failure the caller holds no object.
  out->reset();
  struct stat st;
  // An empty path or a missing file gives NotFound before SQLite is called, so nothing can create
  // the file.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return Status::NotFound("project database " + path + " not found");
  }
  // A file this process cannot write is opened read-only rather than refused; later writes then
  // return Unsupported.
  bool readOnly = ::access(path.c_str(), W_OK) != 0;
  // Without SQLITE_OPEN_CREATE a file removed meanwhile is not made anew.
  int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
  sqlite3* db = nullptr;
  // A failed open can still hand back a handle carrying the error text; SqlError reads it before
  // the handle is closed.
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    Status s = SqlError(db, "cannot open project database " + path);
    sqlite3_close(db);
    return s;
  }
  // A statement waits up to five seconds for a lock held by another connection before reporting
  // busy.
  sqlite3_busy_timeout(db, 5000);
  std::unique_ptr<ProjectDatabase> pdb(new ProjectDatabase(db, path, readOnly));
  // Read-only files skip table creation, so Load must cope with tables that are missing.
  if (!readOnly) {
    Status s = pdb->CreateTables();
    // On failure pdb goes out of scope here and its destructor closes the connection.
    if (!s.ok()) return s;
  }
  *out = std::move(pdb);
  return Status::OK();
}

Status ProjectDatabase::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    return Status::IoError(path_ + ": " + msg);
  }
  return Status::OK();
}

Status ProjectDatabase::CreateTables() {
  std::lock_guard<std::mutex> lock(mu_);
  // BEGIN IMMEDIATE takes the write lock at once, so the existence check and the seeding cannot
  // interleave with another writer opening the same file.
  Status s = Exec("BEGIN IMMEDIATE");
  if (!s.ok()) return s;
  for (const char* sql : kCreateTables) {
    s = Exec(sql);
    if (!s.ok()) break;
  }
  bool haveTexts = false;
  if (s.ok()) {
    Stmt q(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='TrtTexts'");
    haveTexts = q.ok() && q.Step() == SQLITE_ROW;
  }
  if (s.ok() && !haveTexts) {
    // The defaults go in only with a new table, so texts an administrator
    // removed later stay removed.
    s = Exec(kCreateTexts);
    // Prepared after the CREATE so it compiles against the new table; the loop stops at once if
    // the CREATE failed.
    Stmt ins(db_, "INSERT INTO TrtTexts(TextID, Language, TextKey, TextGroup, Text) "
                  "VALUES(?, ?, ?, ?, ?)");
    for (const TextRow& r : DefaultTexts()) {
      if (!s.ok()) break;
      if (!ins.ok()) {
        s = SqlError(db_, "cannot seed texts");
        break;
      }
      // Reset lets the one prepared statement run again for the next row; each Bind then replaces
      // the previous row's value.
      sqlite3_reset(ins.get());
      ins.Bind(1, r.id);
      ins.Bind(2, r.language);
      ins.Bind(3, r.key);
      ins.Bind(4, r.group);
      ins.Bind(5, r.text);
      if (ins.Step() != SQLITE_DONE) s = SqlError(db_, "cannot seed texts");
    }
  }
  // Any failed step leads to ROLLBACK, so a half-created or half-seeded state is never committed.
  if (s.ok()) return Exec("COMMIT");
  Exec("ROLLBACK");
  return s;
}

Status ProjectDatabase::Load(ProjectData* out) {
  *out = ProjectData();
  std::lock_guard<std::mutex> lock(mu_);
  // A read-only file may lack some tables; what is missing stays empty.
  {
    // A table missing from a read-only file fails to prepare; q.ok() is then false, the loop reads
    // nothing, and Load still returns OK.
    Stmt q(db_, "SELECT TextID, Language, TextKey, TextGroup, Text FROM TrtTexts");
    while (q.ok() && q.Step() == SQLITE_ROW) {
      out->texts.push_back({static_cast<LONG>(q.Int(0)), static_cast<LONG>(q.Int(1)),
                            q.Text(2), static_cast<LONG>(q.Int(3)), q.Text(4)});
    }
  }
  {
    Stmt q(db_, "SELECT UserName, FullName FROM TrtUsers");
    while (q.ok() && q.Step() == SQLITE_ROW) out->users.push_back({q.Text(0), q.Text(1)});
  }
  {
    Stmt q(db_, "SELECT ClientID, UserName, Machine FROM TrtClients");
    while (q.ok() && q.Step() == SQLITE_ROW) {
      out->clients.push_back({static_cast<ULONG>(q.Int(0)), q.Text(1), q.Text(2)});
    }
  }
  {
    // ORDER BY rowid returns the variables in the order their rows were inserted.
    Stmt q(db_, "SELECT Name, Type, Value, Traced FROM TrtVariables ORDER BY rowid");
    while (q.ok() && q.Step() == SQLITE_ROW) {
      // hasValue records whether the Value column was NULL, apart from the text that is read
      // either way.
      out->variables.push_back({q.Text(0), static_cast<uint32_t>(q.Int(1)), !q.IsNull(2),
                                q.Text(2), q.Int(3) != 0});
    }
  }
  return Status::OK();
}

Status ProjectDatabase::PutText(const TextRow& row) {
  std::lock_guard<std::mutex> lock(mu_);
  if (readOnly_) return Status::Unsupported(path_ + " is read-only");
  // INSERT OR REPLACE overwrites the row with the same TextID and Language, the primary key.
  Stmt q(db_, "INSERT OR REPLACE INTO TrtTexts(TextID, Language, TextKey, TextGroup, Text) "
              "VALUES(?, ?, ?, ?, ?)");
  if (!q.ok()) return SqlError(db_, "cannot store text");
  q.Bind(1, row.id);
  q.Bind(2, row.language);
  q.Bind(3, row.key);
  q.Bind(4, row.group);
  q.Bind(5, row.text);
  return q.Step() == SQLITE_DONE ? Status::OK() : SqlError(db_, "cannot store text");
}

Status ProjectDatabase::PutUser(const UserRow& row) {
  std::lock_guard<std::mutex> lock(mu_);
  if (readOnly_) return Status::Unsupported(path_ + " is read-only");
  // UserName is the primary key under the default case-sensitive collation, so the NOCASE delete
  // first removes any spelling of the name that differs only in ASCII case.
  Stmt del(db_, "DELETE FROM TrtUsers WHERE UserName = ? COLLATE NOCASE");
  Stmt ins(db_, "INSERT INTO TrtUsers(UserName, FullName) VALUES(?, ?)");
  if (!del.ok() || !ins.ok()) return SqlError(db_, "cannot store user");
  del.Bind(1, row.user);
  ins.Bind(1, row.user);
  ins.Bind(2, row.fullName);
  // Both statements are prepared before the transaction, and the delete and insert commit
  // together, so a failed insert never leaves the user removed.
  Status s = Exec("BEGIN IMMEDIATE");
  if (!s.ok()) return s;
  if (del.Step() != SQLITE_DONE || ins.Step() != SQLITE_DONE) {
    s = SqlError(db_, "cannot store user");
    Exec("ROLLBACK");
    return s;
  }
  return Exec("COMMIT");
}

Status ProjectDatabase::DeleteUser(const std::u16string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  if (readOnly_) return Status::Unsupported(path_ + " is read-only");
  Stmt del(db_, "DELETE FROM TrtUsers WHERE UserName = ? COLLATE NOCASE");
  if (!del.ok()) return SqlError(db_, "cannot remove user");
  del.Bind(1, user);
  // Removing a user that does not exist still returns OK.
  return del.Step() == SQLITE_DONE ? Status::OK() : SqlError(db_, "cannot remove user");
}

}  // namespace kxrt
