// What the engines' sealed inserts share, and the seal service's side of a
// sealed entry: the chain, and what a failure leaves of it.
#include "sealing/sealed_insert.h"

#include <string>
#include <vector>

#include "config/logbook_settings.h"
#include "kx/utf.h"
#include "seal/seal_chain.h"
#include "sealing/seal_service.h"
#include "sealing/seals_table.h"

namespace kxls {

kx::Status SealedInsert::Prepare(LogbookSession& session, const std::u16string& sealsTable) {
  session.sealedInsert.reset();
  std::unique_ptr<SealedInsert> made = session.connection->dialect().IsServer()
                                           ? NewServerSealedInsert()
                                           : NewFileSealedInsert();
  const kx::Status st = made->PrepareCommon(session, sealsTable);
  if (!st.ok()) return st;
  made->PrepareEngine(session, sealsTable);
  session.sealedInsert = std::move(made);
  return kx::Status::OK();
}

SealedInsert* SealedInsert::Of(const LogbookSession& session) {
  return static_cast<SealedInsert*>(session.sealedInsert.get());
}

void SealedInsert::Drop(LogbookSession& session) { session.sealedInsert.reset(); }

kx::Status SealedInsert::PrepareCommon(LogbookSession& session, const std::u16string& sealsTable) {
  kxdb::Connection& db = *session.connection;
  const kxdb::Dialect& d = db.dialect();
  std::u16string sql = u"INSERT INTO " + d.QuoteIdentifier(session.entryTable) + u" (";
  std::u16string markers;
  for (size_t i = 0; i < session.insertColumns.size(); ++i) {
    sql += (i ? u", " : u"") + d.QuoteIdentifier(session.insertColumns[i]);
    markers += i ? u", ?" : u"?";
  }
  kx::Status st = db.Prepare(sql + u") VALUES (" + markers + u") RETURNING *", &readingBack_);
  if (st.ok()) {
    st = db.Prepare(u"INSERT INTO " + d.QuoteIdentifier(sealsTable) + u" (" +
                        d.QuoteIdentifier(u"Kind") + u", " + d.QuoteIdentifier(u"EntryID") + u", " +
                        d.QuoteIdentifier(u"Epoch") + u", " + d.QuoteIdentifier(u"Seal") +
                        u") VALUES (?, ?, ?, ?)",
                    &sealRow_);
  }
  if (st.ok()) st = db.Prepare(d.IsServer() ? u"BEGIN" : u"BEGIN IMMEDIATE", &begin_);
  if (st.ok()) st = db.Prepare(u"COMMIT", &commit_);
  if (!st.ok()) return st;
  layout_ = LayoutOfColumns(session.insertColumns);
  // Where the engine promises what it keeps of a bound value, the classes
  // of the insert columns: the stored row is then known without reading it
  // back.
  std::vector<std::u16string> columns, types;
  if (!db.TableColumnTypes(session.entryTable, &columns, &types).ok() ||
      columns.size() != session.insertColumns.size() + 1) {
    return kx::Status::OK();
  }
  std::vector<int> classes;
  size_t idPosition = columns.size();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (kx::EqualsIgnoreCase(columns[i], u"ID")) {
      idPosition = i;
    } else {
      classes.push_back(d.StorageClassOf(types[i]));
    }
  }
  if (idPosition == columns.size()) return kx::Status::OK();
  idPosition_ = idPosition;
  insertClasses_ = std::move(classes);
  return kx::Status::OK();
}

seal::RecordKind SealedInsert::EntryKind() const {
  return layout_ == StoreLayout::kNames ? seal::RecordKind::kEntryNames
                                        : seal::RecordKind::kEntryIdentifiers;
}

kx::Status SealedInsert::InsertReadingBack(const kxdb::Row& row, std::optional<int64_t>* id,
                                           std::string* bytes, bool* formed) {
  *formed = false;
  std::vector<kxdb::Row> stored;
  const kx::Status st = readingBack_->Query(row, &stored);
  if (!st.ok()) return st;
  if (stored.size() != 1 || stored[0].empty()) return kx::Status::OK();
  if (const auto* key = std::get_if<int64_t>(&stored[0][0])) *id = *key;
  *formed = seal::EntryForm(layout_, stored[0], bytes).ok();
  return kx::Status::OK();
}

kx::Status SealedInsert::InsertSealRow(seal::Sealer& sealer, int64_t id, const std::string& bytes) {
  const uint64_t epoch = sealer.epoch();
  const seal::Seal s = sealer.SealRecord(bytes);
  const kxdb::Value sealRow[] = {int64_t{static_cast<uint8_t>(EntryKind())}, id,
                                 static_cast<int64_t>(epoch), SealBlob(s)};
  return sealRow_->Execute(sealRow);
}

kx::Status SealService::InsertEntry(const kxdb::Row& row, bool* unsealable) {
  AssertLocked();
  *unsealable = false;
  LogbookSession* open = host_.Session();
  if (!open || !open->connection) return kx::Status::FailedPrecondition("no logbook is open");
  LogbookSession& session = *open;
  if (row.size() != session.insertColumns.size()) {
    return kx::Status::InvalidArgument("the entry does not fit the logbook's columns");
  }
  kx::Status st = ChainForSession();
  if (!st.ok()) return st;
  if (Unsealable()) {
    *unsealable = true;
    return kx::Status::OK();
  }
  if (!SealedInsert::Of(session)) {
    if (st = SealedInsert::Prepare(session, state_->table); !st.ok()) {
      ReportOnce("the sealed insert cannot be prepared");
      return st;
    }
  }
  // Where the chain stood before this entry, should its store turn out
  // damaged: the chain then goes on from there after the file is set aside.
  const seal::Seal sealBefore = state_->sealer->previous();
  const int64_t countBefore = state_->sealer->recordsInEpoch();
  const int64_t idBlock = settings().FastSave || session.batchDepth > 0 ? 64 : 1;
  std::string problem;
  st = SealedInsert::Of(session)->Insert(session, row, *state_->sealer, idBlock, &problem);
  if (st.ok()) return kx::Status::OK();
  if (!problem.empty()) ReportOnce(problem);
  // The chain in memory may have gone one record further than the store:
  // load it again at the next entry, and prepare the statements again (a
  // server keeps a prepared statement on a table that was dropped). A
  // damaged file cannot tell where the chain ended in it: that is the
  // chain as it stood before this entry.
  if (kxdb::IsDamagedStoreError(st)) {
    if (std::optional<ChainHead> head = HeadOf()) {
      head->last = sealBefore;
      head->recordsInEpoch = countBefore;
      head_ = std::move(head);
    }
  }
  state_.reset();
  SealedInsert::Drop(session);
  return st;
}

}  // namespace kxls
