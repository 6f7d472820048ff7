#include "logbook/database_session.h"

#include <utility>

#include "kx/env.h"
#include "kx/utf.h"
#include "store/store_errors.h"

namespace kxls {
std::u16string EntryTableName(std::u16string_view tableName) {
  if (tableName.empty() || kx::EqualsIgnoreCase(tableName, u"Logbook")) return u"Logbook";
  return u"Logbook#" + std::u16string(tableName);
}

HRESULT OpenLogbookSession(const kxdb::StoreParams& params, std::u16string_view tableName,
                           bool forInsert, LogbookSession* session) {
  CloseLogbookSession(*session);
  std::unique_ptr<kxdb::Connection> conn;
  HRESULT hr = kxdb::OpenStore(params, /*create=*/false, &conn);
  if (FAILED(hr)) return hr;
  std::u16string table = conn->dialect().IsServer() ? EntryTableName(tableName) : u"Logbook";
  std::vector<std::u16string> columns;
  hr = conn->TableColumns(table, &columns);
  if (FAILED(hr)) return hr;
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
    hr = conn->Prepare(sql, &insert);
    if (FAILED(hr)) return hr;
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
  return S_OK;
}

HRESULT InsertEntry(LogbookSession& session, const kxdb::Row& row) {
  if (!session.insert) return E_UNEXPECTED;
  if (row.size() != session.insertColumns.size()) return E_INVALIDARG;
  if (session.batchDepth == 0 || !session.connection->dialect().IsServer()) {
    // SQLite undoes only the failed statement and keeps the transaction.
    return session.insert->Execute(row);
  }
  // PostgreSQL aborts the whole transaction at a failed statement; a
  // savepoint confines the failure to its entry.
  HRESULT hr = session.connection->Execute(u"SAVEPOINT kx_entry");
  if (FAILED(hr)) return hr;
  hr = session.insert->Execute(row);
  if (SUCCEEDED(hr)) return session.connection->Execute(u"RELEASE SAVEPOINT kx_entry");
  // The rollback must not hide the insert's error records from the report.
  const std::vector<kxdb::ErrorRecord> records = kxdb::ThreadErrorRecords();
  session.connection->Execute(u"ROLLBACK TO SAVEPOINT kx_entry");
  kxdb::ClearThreadErrors();
  for (const kxdb::ErrorRecord& r : records) kxdb::AddThreadError(r);
  return hr;
}

HRESULT BeginBatch(LogbookSession& session) {
  if (!session.connection) return E_UNEXPECTED;
  // IMMEDIATE takes SQLite's write lock at once, so the batch cannot fail
  // half-way on a lock another writer took meanwhile.
  HRESULT hr = session.connection->Execute(
      session.connection->dialect().IsServer() ? u"BEGIN" : u"BEGIN IMMEDIATE");
  if (SUCCEEDED(hr)) ++session.batchDepth;
  return hr;
}

HRESULT CommitBatch(LogbookSession& session) {
  if (session.batchDepth == 0 || !session.connection) return E_UNEXPECTED;
  --session.batchDepth;
  HRESULT hr = session.connection->Execute(u"COMMIT");
  if (FAILED(hr)) {
    const std::vector<kxdb::ErrorRecord> records = kxdb::ThreadErrorRecords();
    session.connection->Execute(u"ROLLBACK");
    kxdb::ClearThreadErrors();
    for (const kxdb::ErrorRecord& r : records) kxdb::AddThreadError(r);
  }
  return hr;
}

HRESULT CheckpointStore(LogbookSession& session, bool flushToDisk) {
  if (!session.connection || session.connection->dialect().IsServer()) return S_OK;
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

HRESULT ExecuteStatement(const kxdb::StoreParams& params, std::u16string_view sql) {
  std::unique_ptr<kxdb::Connection> conn;
  HRESULT hr = kxdb::OpenStore(params, /*create=*/false, &conn);
  if (FAILED(hr)) return hr;
  return conn->Execute(sql);
}

}  // namespace kxls
