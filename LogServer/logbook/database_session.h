// The log server's sessions on its stores: the current logbook's entry table
// opened for inserting, one-statement sessions, and the report of a failed
// call's error records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/schema.h"
#include "store/store.h"

namespace kxls {

// What a layer above keeps with a session (the sealed insert's prepared
// statements): it goes before the connection it was prepared on.
struct SessionExtension {
  virtual ~SessionExtension() = default;
};

// The open current logbook: its store and the entry table's prepared insert.
struct LogbookSession {
  std::u16string databaseName;  // file path, or "@SQL@<database>"
  std::u16string tableName;     // server stores: the logbook name; empty for files
  std::u16string server, user;  // server stores: where and as whom it is connected
  std::u16string entryTable;    // "Logbook" or "Logbook#<name>"
  std::unique_ptr<kxdb::Connection> connection;
  std::vector<std::u16string> insertColumns;  // every column but ID, in ordinal order
  std::unique_ptr<kxdb::Statement> insert;    // set when opened for inserting
  std::vector<int> columnFields;  // the writer's field of each insert column
  // With Seal: the sealed insert of the store's engine, made at the first
  // sealed entry and dropped after a failure.
  std::unique_ptr<SessionExtension> sealedInsert;
  int batchDepth = 0;             // > 0 while a batch transaction is open
  // Whether the first sealed write looked whether this store, where the
  // chain ends by name, replaced a file that was set aside as damaged.
  bool chainEndChecked = false;
  uint64_t fileDevice = 0, fileInode = 0;  // embedded stores: the file opened
  // Embedded stores: the file as this session left it when it was kept
  // (size, modification and change times in ns); unset: not yet kept.
  bool fileStamped = false;
  int64_t fileSize = 0, fileMtimeNs = 0, fileCtimeNs = 0;
  // Embedded stores kept open across entries (FastSave): when the path was
  // last found to name this session's file (NowMicros).
  int64_t fileCheckedMicros = 0;
  // The range of the entries' dates, read from the store once and then kept
  // up to date with the dates this session writes (0..0: no entry).
  bool rangeKnown = false;
  DATE rangeFirst = 0, rangeLast = 0;
  std::unique_ptr<kxdb::Statement> rangeQuery;  // prepared at the first close that reads the range
};

// Widens the session's known range by a date it wrote, as the store keeps it.
inline void NoteEntryDate(LogbookSession& session, DATE date) {
  if (!session.rangeKnown) return;
  if (session.connection) date = session.connection->dialect().StoredDate(date);
  if (session.rangeFirst == 0 && session.rangeLast == 0) {
    session.rangeFirst = session.rangeLast = date;
  } else {
    if (date < session.rangeFirst) session.rangeFirst = date;
    if (date > session.rangeLast) session.rangeLast = date;
  }
}

// The entry table of a logbook name: "Logbook" for an empty name or one that
// equals "Logbook" apart from case, else "Logbook#<name>".
std::u16string EntryTableName(std::u16string_view tableName);

// Opens the store of params and its entry table (files: always "Logbook").
// forInsert prepares the insert of all columns but ID, bound by ordinal; the
// column list is read from the table, so both layouts work.
kx::Status OpenLogbookSession(const kxdb::StoreParams& params, std::u16string_view tableName,
                              bool forInsert, LogbookSession* session);
// Inserts one entry: row holds a value for each of insertColumns.
kx::Status InsertEntry(LogbookSession& session, const kxdb::Row& row);
// A batch of entries in one transaction: one commit for all of them. Inside
// it a failed insert (refused value) takes only its own entry with it.
kx::Status BeginBatch(LogbookSession& session);
kx::Status CommitBatch(LogbookSession& session);
void RollbackBatch(LogbookSession& session);
// Moves every committed entry of an embedded store from its log into the
// file itself, so the file alone holds them. flushToDisk syncs the file;
// without it the session writes without syncs from then on: what it writes
// survives a crash of the process, not a power loss.
kx::Status CheckpointStore(LogbookSession& session, bool flushToDisk);
// Whether the session's embedded store is still the file at its path (not
// deleted or replaced since it was opened) and, once noted, unchanged since
// NoteSessionFile: a file another hand wrote meanwhile (another process, or
// damage written over it) must be read afresh, not through the pages this
// connection holds. Server stores: true.
bool SessionStoreIsAtPath(const LogbookSession& session);
// Notes the file as the session leaves it, when it is kept for reuse.
void NoteSessionFile(LogbookSession& session);
// Releases the insert and the store.
void CloseLogbookSession(LogbookSession& session);

// Opens the store, runs one statement and closes it again.
kx::Status ExecuteStatement(const kxdb::StoreParams& params, std::u16string_view sql);

}  // namespace kxls
