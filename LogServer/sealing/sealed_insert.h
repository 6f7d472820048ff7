// The sealed insert of an entry: the row and its seal row in one
// transaction (or in the open batch's), in the cheapest form each engine
// allows. One object per open session, made at its first sealed entry and
// kept on the session, whose connection holds its prepared statements,
// until a failure or a new epoch drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "kx/types.h"
#include "logbook/database_session.h"
#include "seal/canonical_form.h"
#include "store/schema.h"

namespace kxls::seal {
class Sealer;
}  // namespace kxls::seal
namespace kxls {

class SealedInsert : public SessionExtension {
 public:
  // Prepares the sealed insert of the session's engine, for seal rows in
  // the table sealsTable, and keeps it on the session. A failure keeps
  // nothing.
  static kx::Status Prepare(LogbookSession& session, const std::u16string& sealsTable);
  // The one kept on the session, or null.
  static SealedInsert* Of(const LogbookSession& session);
  // Drops the one kept on the session: the next sealed entry prepares it
  // again (and asks the server once more about the entry table).
  static void Drop(LogbookSession& session);

  // Inserts row (a value for each of the session's insertColumns) and its
  // seal from sealer, alone in a transaction of its own or inside the
  // session's batch so that a failure takes only this entry with it.
  // idBlock: how many entry IDs a server store may take beforehand (one for
  // a session closed after each entry, whose unused IDs would be lost). A
  // failure rolls back what this entry stored and sets *problem when the
  // stored row could not be put in its canonical form; the failure returned
  // is the insert's, not the rollback's.
  virtual kx::Status Insert(LogbookSession& session, const kxdb::Row& row, seal::Sealer& sealer,
                            int64_t idBlock, std::string* problem) = 0;

  // IDs taken beforehand lie below those another writer took since: they
  // are given up, so IDs keep the order of the chain.
  virtual void ForgetReservedIds() {}

 protected:
  SealedInsert() = default;

  // What the engine prepares beyond the common statements; its failure
  // keeps the common form only.
  virtual void PrepareEngine(LogbookSession& /*session*/, const std::u16string& /*sealsTable*/) {}

  // What both engines prepare: the insert that returns the stored row, the
  // seal row's insert, an entry's own transaction; where the engine keeps
  // each value of a column class as the store says, the classes of the
  // insert columns and where the ID goes (empty: no promise).
  kx::Status PrepareCommon(LogbookSession& session, const std::u16string& sealsTable);
  // What *problem says of a stored row without a canonical form.
  static constexpr char kUnsealable[] = "an entry's stored row cannot be sealed";

  // The entry's record kind by the layout of its store.
  seal::RecordKind EntryKind() const;
  // The insert that reads the stored row back: its ID (none when the
  // store gave none back) and whether its canonical form could be made.
  kx::Status InsertReadingBack(const kxdb::Row& row, std::optional<int64_t>* id, std::string* bytes,
                               bool* formed);
  // The seal row of the entry id, sealed now.
  kx::Status InsertSealRow(seal::Sealer& sealer, int64_t id, const std::string& bytes);

  std::unique_ptr<kxdb::Statement> readingBack_, sealRow_, begin_, commit_;
  StoreLayout layout_ = StoreLayout::kIdentifiers;
  std::vector<int> insertClasses_;
  size_t idPosition_ = 0;
};

// The engines' forms (file_sealed_insert.cc, server_sealed_insert.cc).
std::unique_ptr<SealedInsert> NewFileSealedInsert();
std::unique_ptr<SealedInsert> NewServerSealedInsert();

}  // namespace kxls
