#include "sealing/note_sealer.h"

#include <span>
#include <vector>

#include "config/logbook_settings.h"
#include "seal/canonical_form.h"
#include "sealing/seals_table.h"

namespace kxls {

using seal::RecordKind;

NoteSealer::NoteSealer(SealService& seals, std::u16string_view databaseName)
    : seals_(seals), databaseName_(databaseName) {
  seals_.AssertLocked();
  if (!seals_.settings().Seal) return;
  // The chain is loaded (and a due epoch ended) before the notes' write
  // lock is taken: those writes may need the same file.
  if (!seals_.LoadChain().ok()) return;
  if (seals_.Unsealable()) {
    unsealed_ = true;  // no chain can begin in this store: notes go unsealed, as entries do
    return;
  }
  if (seals_.EpochDue() && !seals_.EndEpoch(seal::EpochEndReason::kTimer).ok()) return;
  enabled_ = true;
}

kx::Status NoteSealer::Seal(kxdb::Connection& db, RecordKind kind, std::u16string_view logbook,
                            const std::u16string& table, int64_t id) {
  if (!enabled_) {
    return seals_.settings().Seal && !unsealed_
               ? kx::Status::IoError("no seal chain to seal notes in")
               : kx::Status::OK();
  }
  if (!seals_.state_ || !seals_.state_->sealer) {
    return kx::Status::IoError("the seal chain is gone");
  }
  SealService::State& state = *seals_.state_;
  const kxdb::Dialect& d = db.dialect();
  std::vector<kxdb::Row> rows;
  const kxdb::Value key = id;
  kx::Status st =
      db.Query(u"SELECT * FROM " + table + u" WHERE " + d.QuoteIdentifier(u"ID") + u" = ?",
               std::span<const kxdb::Value>(&key, 1), &rows);
  if (!st.ok()) return st;
  if (rows.size() != 1) return kx::Status::IoError("the sealed row cannot be read back");
  // A chain that has begun nowhere yet begins with an entry: no logbook is
  // sealed, so neither are its notes.
  if (state.storeKey.empty()) return kx::Status::OK();
  const std::string record = seal::NoteRowForm(kind, logbook, rows[0]);
  const uint64_t epoch = state.sealer->epoch();
  const seal::Seal s = state.sealer->SealRecord(record);
  if (state.params.databaseName == databaseName_) {
    st = InsertSealRow(db, state.table, kind, std::nullopt, epoch, &record, s);
    if (!st.ok()) seals_.ReportOnce("a note's seal cannot be stored");
    return st;
  }
  later_.push_back({kind, epoch, record, s});
  return kx::Status::OK();
}

kx::Status NoteSealer::Committed() {
  kx::Status result;
  for (const Later& l : later_) {
    if (!seals_.state_) return kx::Status::IoError("the seal chain is gone");
    kx::Status st = seals_.AppendChainRecord(l.kind, l.epoch, l.record, l.seal);
    if (!st.ok()) {
      // The note is stored; its seal is not: the verifier will name it.
      seals_.ReportOnce("a note's seal cannot be stored after the note");
      seals_.DropChain();
      result = std::move(st);
      break;
    }
  }
  later_.clear();
  return result;
}

void NoteSealer::Failed() {
  if (enabled_) seals_.DropChain();
  later_.clear();
}

}  // namespace kxls
