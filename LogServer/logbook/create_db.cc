#include "logbook/create_db.h"

#include <algorithm>
#include <memory>
#include <string>

#include "catalogue/catalogue.h"
#include "config/logbook_settings.h"
#include "logbook/current_logbook.h"
#include "kx/env.h"
#include "kx/path.h"
#include "kx/utf.h"
#include "store/schema.h"
#include "store/sqlite_templates.h"
#include "store/store.h"
#include "store/store_files.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"

namespace kxls {
namespace {


}  // namespace

// The template's bytes, built once per object. Null after a failure, which
// is reported here.
const std::string* CurrentLogbook::StoreTemplate(int id) {
  auto it = storeTemplates_.find(id);
  if (it != storeTemplates_.end()) return &it->second;
  std::string image;
  switch (BuildStoreTemplate(id, &image)) {
    case TemplateResult::kOk:
      return &storeTemplates_.emplace(id, std::move(image)).first->second;
    case TemplateResult::kNotFound: ReportMessage(7, MSG_TEMPLATE_NOT_FOUND); break;
    case TemplateResult::kHasErrors: ReportMessage(7, MSG_TEMPLATE_HAS_ERRORS); break;
    case TemplateResult::kAccessDenied: ReportMessage(7, MSG_TEMPLATE_ACCESS_DENIED); break;
  }
  return nullptr;
}

namespace {

// Writes bytes as the file at path, replacing one that exists, whole or not
// at all: another process never opens it half written (it would take it for
// a damaged logbook). A symbolic link in the last component is replaced,
// never followed. A new logbook gets what the umask leaves of 0666, so a
// group that shares the project through its umask can write it.
bool WriteStoreFile(const std::string& path, const std::string& bytes, bool flushToDisk) {
  kx::Env::WriteOptions options;
  options.newMode = 0666;
  options.sync = flushToDisk;
  return kx::Env::Default()->WriteFileAtomic(path, bytes, options).ok();
}

}  // namespace

bool CurrentLogbook::CreateFileStore(const std::u16string& path, bool plainTable,
                                     bool keepExisting) {
  const LogbookSettings& s = host_.settings();
  const bool secured = !s.DataServer.empty();  // the workgroup file of secured files
  const int id = s.StorageWithNames ? (secured ? kTemplateNamesSecured : kTemplateNames)
                                    : (secured ? kTemplateIdentifiersSecured
                                               : kTemplateIdentifiers);
  const std::string* bytes = StoreTemplate(id);
  if (!bytes) return false;
  // A killed writer's "-wal" next to the old file would be replayed into the
  // new one, so a new, empty logbook would open with the old entries: the
  // side files go first, and a new file is never written beside one.
  const std::string file = kx::Utf16ToUtf8(path);
  // Processes that begin the same logbook at once: one makes it, the others
  // find it made. They take turns on the log directory's lock, so that none
  // removes the side files of a logbook another one has begun to write.
  const std::string dir = kx::DirName(file);
  kx::Env* env = kx::Env::Default();
  int dirLock = -1;
  env->LockDirectory(dir, &dirLock);  // without it (no directory) the write fails below
  const bool made =
      (keepExisting && env->FileExists(file)) ||
      (kxdb::RemoveStoreSideFiles(file).ok() && WriteStoreFile(file, *bytes, s.FlushFileBuffers));
  env->UnlockFile(dirLock);
  if (!made) {
    if (error_ != LogbookError::kOpenFailed) ReportMessage(5, MSG_CANNOT_CREATE_FILE, {path});
    error_ = LogbookError::kOpenFailed;
    return false;
  }
  if (!plainTable) host_.catalogue().ResetDbIds();
  return true;
}

// Server stores.

class CurrentLogbook::ServerCreation {
 public:
  ServerCreation(CurrentLogbook& logbook, std::u16string_view name)
      : owner_(logbook), s_(logbook.host_.settings()), logbook_(name) {
    database_ = ServerDatabaseName(s_);
  }

  bool Run(bool noIdentity, bool plainTable, bool keepExisting);

 private:
  kxdb::StoreParams Params(std::u16string_view database) const {
    kxdb::StoreParams p;
    p.databaseName = std::u16string(kxdb::kServerStorePrefix) + std::u16string(database);
    p.server = s_.DataServer;
    p.user = s_.DataServerUsername;
    p.password = s_.DataServerPassword;
    p.timeoutSeconds = ConnectionTimeoutSeconds.load();
    p.flushFileBuffers = s_.FlushFileBuffers;
    return p;
  }
  // "(<LogPath>) <database>/[<table>] <<DataServer>>"
  std::u16string TableText(std::u16string_view table) const {
    return u"(" + s_.LogPath + u") " + database_ + u"/[" + std::u16string(table) + u"] <" +
           s_.DataServer + u">";
  }
  void Report(const std::u16string& text, const kx::Status& failure) {
    if (owner_.error_ != LogbookError::kOpenFailed) {
      ReportMessageHResult(MSG_CANNOT_CREATE_SERVER, failure.ToHResult(), {text});
    }
    owner_.error_ = LogbookError::kOpenFailed;
  }
  kx::Status Execute(const std::u16string& sql, std::span<const kxdb::Value> params = {}) {
    return conn_->Execute(sql, params);
  }
  bool CreateDatabase();
  void CreateShared(const TableDef& table);
  void RecordCreationTime(const std::u16string& table);

  CurrentLogbook& owner_;
  const LogbookSettings& s_;
  std::u16string logbook_;
  std::u16string database_;
  std::unique_ptr<kxdb::Connection> conn_;
};

// PostgreSQL's CREATE DATABASE has no file clause: the server places its
// databases itself, so LogPath only appears in the report text.
//
// Every text of a logbook is Unicode, so the database is UTF8 whatever the
// cluster's default (a cluster made under LANG=C is SQL_ASCII, which keeps
// bytes unchecked and counts varchar widths in bytes). Only template0 may be
// copied into another encoding. A cluster whose locale is tied to another
// encoding refuses UTF8 with it (22023); the database then gets the C
// locale, which goes with every encoding (texts then sort by code point).
bool CurrentLogbook::ServerCreation::CreateDatabase() {
  const std::u16string text = s_.LogPath + u"/" + database_ + u".mdf <" + s_.DataServer + u">";
  std::unique_ptr<kxdb::Connection> master;
  kx::Status st = kxdb::OpenStore(Params(u""), false, &master);
  if (st.ok()) {
    const std::u16string create = u"CREATE DATABASE " +
                                  master->dialect().QuoteIdentifier(database_) +
                                  u" ENCODING 'UTF8' TEMPLATE template0";
    st = master->Execute(create);
    if (!st.ok() && !st.records().empty() && st.records()[0].sqlState == "22023") {
      st = master->Execute(create + u" LC_COLLATE 'C' LC_CTYPE 'C'");
    }
  }
  // Another process that made it at the same moment: the server's catalogue
  // refuses the second name as a duplicate key rather than as an existing
  // database.
  if (st.ok() || st.IsStatementError() || st.IsConstraint()) return true;
  Report(text, st);
  return false;
}

// A table shared by every logbook of the database, with its unique index.
// Both exist after the first logbook, which is expected and not reported.
void CurrentLogbook::ServerCreation::CreateShared(const TableDef& table) {
  std::vector<std::u16string> statements = {
      CreateTableStatement(conn_->dialect(), table, table.name)};
  for (std::u16string& s : CreateIndexStatements(conn_->dialect(), table, table.name)) {
    statements.push_back(std::move(s));
  }
  for (const std::u16string& sql : statements) {
    kx::Status st = Execute(sql);
    if (!st.ok() && !st.IsStatementError()) Report(TableText(table.name), st);
  }
}

// The server keeps no creation time of a table; listings that order logbooks
// by age read it from this table instead (UTC, so that a change of daylight
// saving time cannot reorder them).
void CurrentLogbook::ServerCreation::RecordCreationTime(const std::u16string& table) {
  const kxdb::Dialect& d = conn_->dialect();
  const std::u16string name = d.QuoteIdentifier(kCreationTimesTable);
  kx::Status st = Execute(u"CREATE TABLE IF NOT EXISTS " + name + u" (" +
                          d.QuoteIdentifier(u"name") + u" varchar(255) PRIMARY KEY, " +
                          d.QuoteIdentifier(u"created") + u" timestamp(3) NOT NULL)");
  if (st.ok()) {
    const kxdb::Value params[] = {table};
    st =
        Execute(u"INSERT INTO " + name + u" (" + d.QuoteIdentifier(u"name") + u", " +
                    d.QuoteIdentifier(u"created") +
                    u") VALUES (?, CURRENT_TIMESTAMP(3) AT TIME ZONE 'UTC') ON CONFLICT (" +
                    d.QuoteIdentifier(u"name") + u") DO UPDATE SET " +
                    d.QuoteIdentifier(u"created") + u" = EXCLUDED." + d.QuoteIdentifier(u"created"),
                params);
  }
  // The logbook itself is usable without it; only its place in age order is lost.
  if (!st.ok()) ReportHResultDetail("LogbookTables", st.ToHResult());
}

bool CurrentLogbook::ServerCreation::Run(bool noIdentity, bool plainTable, bool keepExisting) {
  const StoreLayout layout = s_.StorageWithNames ? StoreLayout::kNames : StoreLayout::kIdentifiers;
  const std::u16string prefix = plainTable ? u"" : std::u16string(kEntryTablePrefix);
  const std::u16string entryName = prefix + logbook_;
  const TableDef& entry = plainTable && layout == StoreLayout::kNames ? CollectedLogsTableDef()
                                                                      : EntryTableDef(layout);
  // A name the server would cut could write into another logbook's tables;
  // it is refused before anything exists, the database included.
  if (plainTable ? !ServerTableNameFits(entry, entryName) : !ServerLogbookNameFits(logbook_)) {
    Report(TableText(entryName), kx::Status::InvalidArgument("the name does not fit the server"));
    return false;
  }
  if (!CreateDatabase()) return false;

  kx::Status st = kxdb::OpenStore(Params(database_), false, &conn_);
  // Processes that create the same logbook at once would race in the
  // server's catalogue, where "IF NOT EXISTS" does not protect a table's
  // type name: they take turns, held until this connection closes.
  if (st.ok()) {
    std::vector<kxdb::Row> rows;
    st = conn_->Query(u"SELECT pg_advisory_lock(hashtext('kestrix logbook creation'))", {}, &rows);
    // The other one made it whole while this one waited.
    bool exists = false;
    if (st.ok() && keepExisting && conn_->TableExists(entryName, &exists).ok() && exists) {
      return true;
    }
  }
  if (st.ok()) {
    st = Execute(CreateTableStatement(conn_->dialect(), entry, entryName, !noIdentity));
  }
  if (!st.ok()) {
    Report(TableText(entryName), st);
    return false;
  }
  if (plainTable) return true;
  for (const std::u16string& sql : CreateIndexStatements(conn_->dialect(), entry, entryName)) {
    st = Execute(sql);
    if (!st.ok()) {
      Report(TableText(entryName), st);
      return false;
    }
  }
  RecordCreationTime(entryName);

  CreateShared(CategoriesTableDef(layout));
  CreateShared(EventsTableDef(layout));
  if (layout == StoreLayout::kNames) owner_.host_.catalogue().ResetDbIds();

  const std::u16string notesName = std::u16string(kNotesTablePrefix) + logbook_;
  st = Execute(CreateTableStatement(conn_->dialect(), NotesTableDef(), notesName));
  if (st.ok()) {
    for (const std::u16string& sql :
         CreateIndexStatements(conn_->dialect(), NotesTableDef(), notesName)) {
      st = Execute(sql);
      if (!st.ok()) break;
    }
  }
  if (!st.ok()) {
    Report(TableText(notesName), st);
    return false;
  }
  return true;
}

bool CurrentLogbook::CreateDB(const std::u16string& store, bool noIdentity, bool plainTable,
                              bool keepExisting) {
  NamedLockGuard lock(LogbookLock(), "CreateDB");
  if (host_.settings().UseSqlServer) {
    return ServerCreation(*this, store).Run(noIdentity, plainTable, keepExisting);
  }
  return CreateFileStore(store, plainTable, keepExisting);
}

}  // namespace kxls
