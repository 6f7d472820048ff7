// The seal chain as the writer of entries, size control and the notes use
// it. The seal service (sealing/seal_service.h) is its one implementation;
// this interface lets the layers below it call it without knowing it.
// Every member REQUIRES LogbookLock() held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kx/status.h"
#include "kx/types.h"
#include "seal/seal_chain.h"
#include "store/store.h"

namespace kxls {

// The seals of one notes transaction: made before the transaction begins
// (the chain is loaded then); Seal() inside it, after each row is written;
// Committed() after the commit, Failed() after a rollback.
class NoteSeals {
 public:
  virtual ~NoteSeals() = default;
  // Whether the notes are sealed (Seal on and a chain to seal them in).
  virtual bool enabled() const = 0;
  // table: the quoted table name; id: the row's ID.
  virtual kx::Status Seal(kxdb::Connection& db, seal::RecordKind kind, std::u16string_view logbook,
                          const std::u16string& table, int64_t id) = 0;
  virtual kx::Status Committed() = 0;
  virtual void Failed() = 0;
};

// What the chain says of a logbook that size control would remove.
enum class RemovalVerdict {
  kMayGo,          // its removal is sealed where it held seals
  kHoldsChainEnd,  // it holds the chain's end and stays until the chain moves on
  kFailed,         // the record could not be stored (reported): it stays
};

class EntrySealer {
 public:
  // The entry row and its seal in one transaction (or under a savepoint
  // of the open batch). *unsealable set, nothing stored: no chain can
  // begin in this store, the entry goes unsealed.
  virtual kx::Status InsertEntry(const kxdb::Row& row, bool* unsealable) = 0;
  // The chain loaded before a batch's transaction begins; with Seal off,
  // RecordSealingOff.
  virtual void PrepareChain() = 0;
  // With Seal off, before an unsealed entry: the chain records that
  // sealing is switched off, once.
  virtual void RecordSealingOff() = 0;
  // The server stops: the open epoch ends with a stop seal.
  virtual void Stop() = 0;
  // A logbook is about to be removed (a file's path, a server logbook's
  // name).
  virtual RemovalVerdict RecordRemoval(std::u16string_view key) = 0;
  // What was sealed in memory did not reach the store.
  virtual void DropChain() = 0;
  // The seals of a notes transaction in the store databaseName.
  virtual std::unique_ptr<NoteSeals> SealNotes(std::u16string_view databaseName) = 0;

 protected:
  ~EntrySealer() = default;
};

}  // namespace kxls
