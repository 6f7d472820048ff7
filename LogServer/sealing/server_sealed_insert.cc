// The sealed insert into a server logbook. In a batch each entry goes under
// a savepoint of the batch's transaction: on PostgreSQL a failed statement
// spoils the whole transaction. Where the store keeps values as
// StoredValue says and nothing on the server may change or divert an
// inserted row (no trigger, no rule on the entry table), the entry, with
// an ID taken beforehand from its sequence, and its seal row go in one
// statement: a sealed entry then costs one round trip, as an unsealed one
// does.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "seal/canonical_form.h"
#include "seal/seal_chain.h"
#include "sealing/sealed_insert.h"
#include "sealing/seals_table.h"

namespace kxls {
namespace {

// Triggers and rules on the entry table, and one more where the role may
// insert but not take from the table's sequence itself: its inserts must
// leave the key to the server. Each "?" is the quoted table name.
constexpr std::u16string_view kInsertHooksQuery =
    u"SELECT (SELECT count(*) FROM pg_trigger WHERE tgrelid = to_regclass(?) "
    u"AND NOT tgisinternal) + (SELECT count(*) FROM pg_rewrite "
    u"WHERE ev_class = to_regclass(?) AND rulename <> '_RETURN') + CASE WHEN "
    u"has_sequence_privilege(pg_get_serial_sequence(?, 'ID'), 'USAGE') THEN 0 ELSE 1 END";
// A block of keys from the table's sequence: the quoted table name and the
// block's size.
constexpr std::u16string_view kTakeKeysQuery =
    u"SELECT nextval(pg_get_serial_sequence(?, 'ID')) FROM generate_series(1, ?::integer)";

class ServerSealedInsert final : public SealedInsert {
 public:
  void PrepareEngine(LogbookSession& session, const std::u16string& sealsTable) override {
    kxdb::Connection& db = *session.connection;
    const kxdb::Dialect& d = db.dialect();
    if (insertClasses_.empty()) return;
    const std::u16string table = d.QuoteIdentifier(session.entryTable);
    const kxdb::Value names[] = {table, table, table};
    std::vector<kxdb::Row> rows;
    if (!db.Query(kInsertHooksQuery, names, &rows).ok() || rows.size() != 1 || rows[0].empty() ||
        std::get_if<int64_t>(&rows[0][0]) == nullptr || std::get<int64_t>(rows[0][0]) != 0) {
      return;
    }
    std::u16string columns = d.QuoteIdentifier(u"ID"), markers = u"?";
    for (const std::u16string& c : session.insertColumns) {
      columns += u", " + d.QuoteIdentifier(c);
      markers += u", ?";
    }
    std::unique_ptr<kxdb::Statement> oneTrip, take;
    if (!db.Prepare(u"WITH e AS (INSERT INTO " + table + u" (" + columns +
                        u") OVERRIDING SYSTEM VALUE VALUES (" + markers + u") RETURNING " +
                        d.QuoteIdentifier(u"ID") + u") INSERT INTO " +
                        d.QuoteIdentifier(sealsTable) + u" (" + d.QuoteIdentifier(u"Kind") + u", " +
                        d.QuoteIdentifier(u"EntryID") + u", " + d.QuoteIdentifier(u"Epoch") +
                        u", " + d.QuoteIdentifier(u"Seal") + u") SELECT ?::integer, " +
                        d.QuoteIdentifier(u"ID") + u", ?::bigint, ?::bytea FROM e",
                    &oneTrip)
             .ok() ||
        !db.Prepare(kTakeKeysQuery, &take).ok()) {
      return;
    }
    oneTrip_ = std::move(oneTrip);
    takeKeys_ = std::move(take);
  }

  void ForgetReservedIds() override { reserved_.clear(); }

  kx::Status Insert(LogbookSession& session, const kxdb::Row& row, seal::Sealer& sealer,
                    int64_t idBlock, std::string* problem) override {
    kxdb::Connection& db = *session.connection;
    const bool own = session.batchDepth == 0;
    // A server entry whose stored row is known goes in one statement, which
    // needs no transaction of its own; the IDs of the others come from the
    // sequence as the insert runs, above any taken beforehand, so those are
    // given up to keep the IDs in the order of the seals.
    kxdb::Row storedRow;
    const bool oneTrip = oneTrip_ && StoredRowOf(session, row, &storedRow);
    if (!oneTrip) reserved_.clear();
    const bool begun = own && !oneTrip;
    const bool savepoint = !own;
    kx::Status st;
    if (begun || savepoint) {
      st = begun ? begin_->Execute({}) : db.Execute(u"SAVEPOINT kx_sealed");
      if (!st.ok()) return st;
    }
    // The failure returned is this entry's, not the undo's.
    auto undo = [&](kx::Status failed) {
      if (begun) {
        db.Execute(u"ROLLBACK");
      } else if (savepoint) {
        db.Execute(u"ROLLBACK TO SAVEPOINT kx_sealed");
        db.Execute(u"RELEASE SAVEPOINT kx_sealed");
      }
      return failed;
    };
    if (oneTrip) {
      int64_t id = 0;
      if (st = TakeEntryId(session, idBlock, &id); !st.ok()) return undo(st);
      std::string bytes;
      if (!seal::EntryFormOfBoundRow(layout_, storedRow, idPosition_, id, &bytes).ok()) {
        *problem = kUnsealable;
        return undo(kx::Status::IoError(kUnsealable));
      }
      const uint64_t epoch = sealer.epoch();
      const seal::Seal s = sealer.SealRecord(bytes);
      std::vector<kxdb::Value> params;
      params.reserve(row.size() + 4);
      params.emplace_back(id);
      params.insert(params.end(), row.begin(), row.end());
      params.emplace_back(int64_t{static_cast<uint8_t>(EntryKind())});
      params.emplace_back(static_cast<int64_t>(epoch));
      params.emplace_back(SealBlob(s));
      if (st = oneTrip_->Execute(params); !st.ok()) return undo(st);
      if (savepoint && !(st = db.Execute(u"RELEASE SAVEPOINT kx_sealed")).ok()) return undo(st);
      return kx::Status::OK();
    }
    std::optional<int64_t> inserted;
    std::string bytes;
    bool formed = false;
    if (st = InsertReadingBack(row, &inserted, &bytes, &formed); !st.ok()) return undo(st);
    if (!inserted || !formed) {
      *problem = kUnsealable;
      return undo(kx::Status::IoError(kUnsealable));
    }
    if (st = InsertSealRow(sealer, *inserted, bytes); !st.ok()) return undo(st);
    if (begun || savepoint) {
      st = begun ? commit_->Execute({}) : db.Execute(u"RELEASE SAVEPOINT kx_sealed");
      if (!st.ok()) return undo(st);
    }
    return kx::Status::OK();
  }

 private:
  // The row the server will keep of the row bound (no ID), where it
  // promises every value.
  bool StoredRowOf(const LogbookSession& session, const kxdb::Row& row, kxdb::Row* stored) const {
    if (insertClasses_.size() != row.size()) return false;
    const kxdb::Dialect& d = session.connection->dialect();
    stored->resize(row.size());
    for (size_t i = 0; i < row.size(); ++i) {
      if (!d.StoredValue(insertClasses_[i], row[i], &(*stored)[i])) return false;
    }
    return true;
  }

  // The next ID taken beforehand; takes a block from the sequence when
  // none is left.
  kx::Status TakeEntryId(const LogbookSession& session, int64_t block, int64_t* id) {
    if (reserved_.empty()) {
      const std::u16string table =
          session.connection->dialect().QuoteIdentifier(session.entryTable);
      const kxdb::Value params[] = {table, block};
      std::vector<kxdb::Row> rows;
      const kx::Status st = takeKeys_->Query(params, &rows);
      if (!st.ok()) return st;
      for (const kxdb::Row& r : rows) {
        if (!r.empty()) {
          if (const auto* v = std::get_if<int64_t>(&r[0])) reserved_.push_back(*v);
        }
      }
      // Used from the back: the smallest last.
      std::sort(reserved_.rbegin(), reserved_.rend());
      if (reserved_.empty()) return kx::Status::IoError("the server gave no entry IDs");
    }
    *id = reserved_.back();
    reserved_.pop_back();
    return kx::Status::OK();
  }

  std::unique_ptr<kxdb::Statement> oneTrip_, takeKeys_;
  std::vector<int64_t> reserved_;  // taken from the sequence, not yet used; ascending
};

}  // namespace

std::unique_ptr<SealedInsert> NewServerSealedInsert() {
  return std::make_unique<ServerSealedInsert>();
}

}  // namespace kxls
