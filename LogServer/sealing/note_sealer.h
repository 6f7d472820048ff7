// Seals the rows a notes transaction writes (a note as added or changed, a
// version in the note history) at the chain's end, each as its logbook name
// and its row read back as stored (seal::NoteRowForm).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "seal/seal_chain.h"
#include "sealing/seal_service.h"
#include "store/store.h"

namespace kxls {

// Made before the notes' transaction begins, which loads the chain then.
// Seal() inside the transaction, after the row is written: when the chain
// ends in the notes' own store (a server's database; the same file) the
// seal row is written there and commits with the notes; otherwise it is
// written by Committed(), after the notes committed (files cannot share
// one transaction). Failed() after a rollback drops the chain in memory,
// which went further than the store. REQUIRES: LogbookLock() held
// throughout.
class NoteSealer final : public NoteSeals {
 public:
  // databaseName: the notes' store (a file's path; a server database).
  NoteSealer(SealService& seals, std::u16string_view databaseName);
  bool enabled() const override { return enabled_; }
  // table: the quoted table name; id: the row's ID.
  kx::Status Seal(kxdb::Connection& db, seal::RecordKind kind, std::u16string_view logbook,
                  const std::u16string& table, int64_t id) override;
  kx::Status Committed() override;
  void Failed() override;

 private:
  struct Later {
    seal::RecordKind kind;
    uint64_t epoch;
    std::string record;
    seal::Seal seal;
  };
  SealService& seals_;
  std::u16string databaseName_;
  bool enabled_ = false;
  bool unsealed_ = false;
  std::vector<Later> later_;
};

}  // namespace kxls
