// The seal chain in the stores (docs/sealing.md): with the Seal setting on,
// every entry is stored together with its seal, in one transaction, in the
// Seals table beside the entries ("Seals" in a logbook file, "Seals#<name>"
// on a server). A row per sealed record, in chain order:
//
//   Position  counter, the record's place in the logbook's part of the chain
//   Kind      the record's kind (seal::RecordKind)
//   EntryID   the entry's ID for an entry record, else NULL
//   Epoch     the epoch the record was sealed in
//   Record    the canonical bytes of a record that is no row of another
//             table (chain start, logbook start, epoch end); else NULL
//   Seal      the 32-byte seal
//
// An entry's canonical bytes are made from the row as the store returned it
// from the insert, so they are the stored values (a server's dates in
// milliseconds) and a verifier that reads the row again gets the same bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/types.h"
#include "logbook/schema.h"
#include "logbook/seal_turn.h"
#include "logbook/store.h"
#include "seal/seal_chain.h"

namespace kxls {

class CKXEInterface;
struct LogbookSession;

// The chain as the server holds it between entries.
struct SealState {
  std::optional<seal::Sealer> sealer;
  std::u16string storeKey;            // the session's store and table the chain's end is in
  std::u16string logbookName;         // that logbook's name, as its logbook start gives it
  kxdb::StoreParams params;           // how to reach that logbook's store again
  std::u16string table;               // its Seals table
  std::chrono::steady_clock::time_point epochStarted;  // when the open epoch began here
  bool unsealed = false;  // no chain can begin in this store: entries go unsealed
};

// A running server ends an epoch at least this often, also when nothing
// is logged.
inline constexpr std::chrono::minutes kSealEpochInterval{15};

// A sealed write waits this long for another process's turn on the chain
// before it fails (nothing stored, reported).
inline constexpr std::chrono::seconds kSealTurnWait{30};

// A logbook's layout by its entry table's columns: name-based tables have
// an EventID column.
StoreLayout LayoutOfColumns(const std::vector<std::u16string>& columns);

// The Seals table of a logbook: "Seals" in a file (tableName empty),
// "Seals#<tableName>" on a server.
std::u16string SealsTableName(bool server, std::u16string_view tableName);
// "CREATE TABLE IF NOT EXISTS" of the Seals table in the dialect's form.
std::u16string CreateSealsTableStatement(const kxdb::Dialect& dialect, std::u16string_view table);

// Inserts the entry row (a value for each of the session's insertColumns)
// and its seal in one transaction; inside a batch, under a savepoint of
// the batch's transaction. The first sealed entry of a logbook loads the
// chain (key file, Seals table) and, for a new logbook, seals its start
// (and, after a page-out, ends the epoch in the previous logbook first).
// A failure leaves neither the entry nor its seal and drops the in-memory
// chain, which the next entry loads again. S_FALSE, with nothing stored:
// no chain can begin in this store (the key file is past its first epoch
// and no logbook here is sealed); the caller stores the entry unsealed.
// REQUIRES: LogbookLock() held, server.session open.
HRESULT InsertSealedEntry(CKXEInterface& server, const kxdb::Row& row);

// Loads the chain for the open session before a batch's transaction
// begins, so that the batch holds nothing but entries and their seals.
// With Seal off: RecordSealingOff.
void PrepareSealChain(CKXEInterface& server);

// With Seal off, before an entry is stored unsealed: a project whose chain
// goes on (its key file is there) gets the record that sealing is switched
// off (when, by which account, on which machine), sealed at the chain's end
// and followed by the epoch's stop seal, unless the chain already ends so.
// Looked at again only after another writer took a turn on the chain. The
// first sealed write after Seal is on again records that it is on (the
// verifier reports the stretch between). Failures are reported; the entry
// is stored unsealed all the same. REQUIRES: LogbookLock() held, no batch
// open.
void RecordSealingOff(CKXEInterface& server);

// Where the chain ends now, loaded as the next write would continue it
// (the turn taken, so no other process's write is half done). S_FALSE:
// Seal is off, or nothing is sealed in this store yet. REQUIRES:
// LogbookLock() held, no batch open.
HRESULT CurrentChainHead(CKXEInterface& server, std::optional<ChainHead>* out);

// Ends the open epoch (reason timer) when it began an epoch interval ago
// or earlier. Does nothing while no chain is loaded. REQUIRES:
// LogbookLock() held, no batch open.
void EndSealEpochIfDue(CKXEInterface& server);

// The server stops: the open epoch ends with a stop seal, and the chain
// is dropped from memory (the next start loads it again). REQUIRES:
// LogbookLock() held, no batch open.
void SealServerStop(CKXEInterface& server);

// Size control is about to remove a logbook (key: a file's path, a server
// logbook's name). When it holds seals, its removal record (name, range,
// number of records, last seal) is sealed at the chain's end first. S_OK:
// it may go; S_FALSE: it holds the chain's end and stays until the chain
// has moved on; a failure code: the record could not be stored (reported),
// the logbook stays. REQUIRES: LogbookLock() held, no batch open.
HRESULT SealLogbookRemoval(CKXEInterface& server, std::u16string_view key);

// Seals the rows a notes transaction writes (a note as added or changed,
// a version in the note history) at the chain's end, each as its logbook
// name and its row read back as stored (seal::NoteRowForm). Made before the
// notes' transaction begins, which loads the chain then. Seal() inside the
// transaction, after the row is written: when the chain ends in the notes'
// own store (a server's database; the same file) the seal row is written
// there and commits with the notes; otherwise it is written by Committed(),
// after the notes committed (files cannot share one transaction). Failed()
// after a rollback drops the chain in memory, which went further than the
// store. REQUIRES: LogbookLock() held throughout.
class NoteSealer {
 public:
  // databaseName: the notes' store (a file's path; a server database).
  NoteSealer(CKXEInterface& server, std::u16string_view databaseName);
  bool enabled() const { return enabled_; }
  // table: the quoted table name; id: the row's ID.
  HRESULT Seal(kxdb::Connection& db, seal::RecordKind kind, std::u16string_view logbook,
               const std::u16string& table, int64_t id);
  HRESULT Committed();
  void Failed();

 private:
  struct Later {
    seal::RecordKind kind;
    uint64_t epoch;
    std::string record;
    seal::Seal seal;
  };
  CKXEInterface& server_;
  std::u16string databaseName_;
  bool enabled_ = false;
  bool unsealed_ = false;
  std::vector<Later> later_;
};

// One row of a Seals table, with the record's canonical bytes: read from
// the row for the chain's own records, made from the entry row for entries.
struct StoredSeal {
  int64_t position = 0;
  seal::RecordKind kind{};
  std::optional<int64_t> entryId;
  int64_t epoch = 0;
  std::string record;  // canonical bytes; empty when the entry row is gone
  bool entryMissing = false;
  seal::Seal seal{};
};

// Reads the Seals table of one logbook in chain order, each entry record
// with its entry row. tableName: the server logbook's name (empty for a
// file). S_FALSE when the logbook has no Seals table.
HRESULT ReadLogbookSeals(kxdb::Connection& db, std::u16string_view tableName,
                         const std::function<void(const StoredSeal&)>& each);

}  // namespace kxls
