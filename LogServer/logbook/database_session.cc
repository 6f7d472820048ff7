#include "logbook/database_session.h"

#include <utility>

#include "kx/env.h"
#include "kx/utf.h"

namespace kxls {
std::u16string EntryTableName(std::u16string_view tableName) {
  if (tableName.empty() || kx::EqualsIgnoreCase(tableName, u"Logbook")) return u"Logbook";
  return u"Logbook#" + std::u16string(tableName);
}

kx::Status OpenLogbookSession(const kxdb::StoreParams& params, std::u16string_view tableName,
                              bool forInsert, LogbookSession* session) {
  CloseLogbookSession(*session);
  std::unique_ptr<kxdb::Connection> conn;
  kx::Status status = kxdb::OpenStore(params, /*create=*/false, &conn);
  if (!status.ok()) return status;
  std::u16string table = conn->dialect().IsServer() ? EntryTableName(tableName) : u"Logbook";
  std::vector<std::u16string> columns;
  status = conn->TableColumns(table, &columns);
  if (!status.ok()) return status;
  std::vector<std::u16string> insertColumns;
  for (std::u16string& c : columns) {
    if (!kx::EqualsIgnoreCase(c, u"ID")) insertColumns.push_back(std::move(c));
  }
  std::unique_ptr<kxdb::Statement> insert;
  if (forInsert) {
    const kxdb::Dialect& d = conn->dialect();
    std::u16string sql = u"INSERT INTO " + d.QuoteIdentifier(table) + u" (";
    std::u16string markers;
    for (size_t i = 0; i < insertColumns.size(); ++i) {
      sql += (i ? u", " : u"") + d.QuoteIdentifier(insertColumns[i]);
      markers += i ? u", ?" : u"?";
    }
    sql += u") VALUES (" + markers + u")";
    status = conn->Prepare(sql, &insert);
    if (!status.ok()) return status;
  }
  session->fileDevice = session->fileInode = 0;
  if (!conn->dialect().IsServer()) {
    kx::Env::FileStat st;
    if (kx::Env::Default()->Stat(kx::Utf16ToUtf8(params.databaseName), &st).ok()) {
      session->fileDevice = st.device;
      session->fileInode = st.inode;
    }
  }
  session->databaseName = params.databaseName;
  session->server = params.server;
  session->user = params.user;
  session->tableName = std::u16string(tableName);
  session->entryTable = std::move(table);
  session->insertColumns = std::move(insertColumns);
  session->connection = std::move(conn);
  session->insert = std::move(insert);
  return kx::Status::OK();
}

kx::Status InsertEntry(LogbookSession& session, const kxdb::Row& row) {
  if (!session.insert) return kx::Status::FailedPrecondition("the logbook is not open for entries");
  if (row.size() != session.insertColumns.size()) {
    return kx::Status::InvalidArgument("the entry does not fit the logbook's columns");
  }
  if (session.batchDepth == 0 || !session.connection->dialect().IsServer()) {
    // SQLite undoes only the failed statement and keeps the transaction.
    return session.insert->Execute(row);
  }
  // PostgreSQL aborts the whole transaction at a failed statement; a
  // savepoint confines the failure to its entry.
  kx::Status status = session.connection->Execute(u"SAVEPOINT kx_entry");
  if (!status.ok()) return status;
  status = session.insert->Execute(row);
  if (status.ok()) return session.connection->Execute(u"RELEASE SAVEPOINT kx_entry");
  // The insert's failure is the one reported, not the rollback's.
  session.connection->Execute(u"ROLLBACK TO SAVEPOINT kx_entry");
  return status;
}

kx::Status BeginBatch(LogbookSession& session) {
  if (!session.connection) return kx::Status::FailedPrecondition("the logbook is not open");
  // IMMEDIATE takes SQLite's write lock at once, so the batch cannot fail
  // half-way on a lock another writer took meanwhile.
  kx::Status status = session.connection->Execute(
      session.connection->dialect().IsServer() ? u"BEGIN" : u"BEGIN IMMEDIATE");
  if (status.ok()) ++session.batchDepth;
  return status;
}

kx::Status CommitBatch(LogbookSession& session) {
  if (session.batchDepth == 0 || !session.connection) {
    return kx::Status::FailedPrecondition("no batch is open");
  }
  --session.batchDepth;
  kx::Status status = session.connection->Execute(u"COMMIT");
  if (!status.ok()) session.connection->Execute(u"ROLLBACK");
  return status;
}

kx::Status CheckpointStore(LogbookSession& session, bool flushToDisk) {
  if (!session.connection || session.connection->dialect().IsServer()) {
    return kx::Status::OK();
  }
  // TRUNCATE also empties the log file, so nothing is left beside the file.
  if (flushToDisk) return session.connection->Execute(u"PRAGMA wal_checkpoint(TRUNCATE)");
  // Without flushing, a store kept complete after every entry runs without
  // syncs from here on: a log that starts anew after each checkpoint would
  // otherwise sync its header at every entry. What is written survives a
  // crash of the process; a power loss may damage the file, which the next
  // opening then sets aside.
  return session.connection->Execute(u"PRAGMA synchronous=OFF; PRAGMA wal_checkpoint(TRUNCATE)");
}

bool SessionStoreIsAtPath(const LogbookSession& session) {
  if (!session.connection || session.connection->dialect().IsServer()) return true;
  kx::Env::FileStat st;
  if (!kx::Env::Default()->Stat(kx::Utf16ToUtf8(session.databaseName), &st).ok() ||
      st.device != session.fileDevice || st.inode != session.fileInode) {
    return false;
  }
  return !session.fileStamped ||
         (static_cast<int64_t>(st.size) == session.fileSize &&
          st.mtimeNanos == session.fileMtimeNs && st.ctimeNanos == session.fileCtimeNs);
}

void NoteSessionFile(LogbookSession& session) {
  session.fileStamped = false;
  if (!session.connection || session.connection->dialect().IsServer()) return;
  kx::Env::FileStat st;
  if (!kx::Env::Default()->Stat(kx::Utf16ToUtf8(session.databaseName), &st).ok()) return;
  session.fileStamped = true;
  session.fileSize = static_cast<int64_t>(st.size);
  session.fileMtimeNs = st.mtimeNanos;
  session.fileCtimeNs = st.ctimeNanos;
}

void RollbackBatch(LogbookSession& session) {
  if (session.batchDepth == 0) return;
  session.batchDepth = 0;
  if (session.connection) session.connection->Execute(u"ROLLBACK");
}

void CloseLogbookSession(LogbookSession& session) {
  // Statements before the connection they were prepared on.
  session.insert.reset();
  session.rangeQuery.reset();
  session.sealedInsert.reset();
  if (session.batchDepth > 0) RollbackBatch(session);
  session.connection.reset();
  session.insertColumns.clear();
  session.columnFields.clear();
}

kx::Status ExecuteStatement(const kxdb::StoreParams& params, std::u16string_view sql) {
  std::unique_ptr<kxdb::Connection> conn;
  kx::Status status = kxdb::OpenStore(params, /*create=*/false, &conn);
  if (!status.ok()) return status;
  return conn->Execute(sql);
}

}  // namespace kxls
