// The sealed insert into a logbook file. Where SQLite keeps every value as
// bound (its column affinities change none of them), the stored row is the
// row bound with the key the insert gave it, and nothing is read back. In a
// batch, a refused entry is deleted again rather than rolled back to a
// savepoint: a savepoint per entry would copy every page it touches into
// SQLite's statement journal.
#include <optional>
#include <span>
#include <string>

#include "seal/canonical_form.h"
#include "sealing/sealed_insert.h"

namespace kxls {
namespace {

class FileSealedInsert final : public SealedInsert {
 public:
  kx::Status Insert(LogbookSession& session, const kxdb::Row& row, seal::Sealer& sealer,
                    int64_t /*idBlock*/, std::string* problem) override {
    kxdb::Connection& db = *session.connection;
    const bool own = session.batchDepth == 0;
    kx::Status st;
    if (own && !(st = begin_->Execute({})).ok()) return st;
    std::optional<int64_t> inserted;
    // The failure returned is this entry's, not the undo's.
    auto undo = [&](kx::Status failed) {
      if (own) {
        db.Execute(u"ROLLBACK");
      } else if (inserted) {
        const kxdb::Value id = *inserted;
        const kxdb::Dialect& d = db.dialect();
        db.Execute(u"DELETE FROM " + d.QuoteIdentifier(session.entryTable) + u" WHERE " +
                       d.QuoteIdentifier(u"ID") + u" = ?",
                   std::span<const kxdb::Value>(&id, 1));
      }
      return failed;
    };
    std::string bytes;
    bool formed = false;
    if (StoresAsBound(session, row)) {
      int64_t key = 0;
      if (st = session.insert->ExecuteForRowKey(row, &key); !st.ok()) return undo(st);
      inserted = key;
      formed = seal::EntryFormOfBoundRow(layout_, row, idPosition_, key, &bytes).ok();
    } else if (st = InsertReadingBack(row, &inserted, &bytes, &formed); !st.ok()) {
      return undo(st);
    }
    if (!inserted || !formed) {
      *problem = kUnsealable;
      return undo(kx::Status::IoError(kUnsealable));
    }
    if (st = InsertSealRow(sealer, *inserted, bytes); !st.ok()) return undo(st);
    if (own && !(st = commit_->Execute({})).ok()) return undo(st);
    return kx::Status::OK();
  }

 private:
  bool StoresAsBound(const LogbookSession& session, const kxdb::Row& row) const {
    if (insertClasses_.size() != row.size() || !session.insert) return false;
    const kxdb::Dialect& d = session.connection->dialect();
    for (size_t i = 0; i < row.size(); ++i) {
      if (!d.ReadsBackAsBound(insertClasses_[i], row[i])) return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<SealedInsert> NewFileSealedInsert() { return std::make_unique<FileSealedInsert>(); }

}  // namespace kxls
