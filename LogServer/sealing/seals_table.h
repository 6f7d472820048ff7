// The Seals table of a logbook (docs/sealing.md): a row per sealed record,
// in chain order, beside the entries ("Seals" in a logbook file,
// "Seals#<name>" on a server).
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

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seal/canonical_form.h"
#include "seal/seal_chain.h"
#include "store/schema.h"
#include "store/store.h"

namespace kxls {

// A logbook's layout by its entry table's columns: name-based tables have
// an EventID column.
StoreLayout LayoutOfColumns(const std::vector<std::u16string>& columns);

// The Seals table of a logbook: "Seals" in a file (tableName empty),
// "Seals#<tableName>" on a server.
std::u16string SealsTableName(bool server, std::u16string_view tableName);
// "CREATE TABLE IF NOT EXISTS" of the Seals table in the dialect's form.
std::u16string CreateSealsTableStatement(const kxdb::Dialect& dialect, std::u16string_view table);

// A seal as a value to bind.
kxdb::Blob SealBlob(const seal::Seal& s);

// Appends a row: record (canonical bytes) for the chain's own records,
// null for entries.
kx::Status InsertSealRow(kxdb::Connection& db, const std::u16string& table, seal::RecordKind kind,
                         std::optional<int64_t> entryId, uint64_t epoch, const std::string* record,
                         const seal::Seal& s);

// The last row of a Seals table.
struct LastSeal {
  bool found = false;
  seal::RecordKind kind{};
  uint64_t epoch = 0;
  seal::Seal seal{};
};
kx::Status ReadLastSeal(kxdb::Connection& db, const std::u16string& table, LastSeal* out);

// The kinds of the last `count` rows, newest first.
kx::Status ReadLastKinds(kxdb::Connection& db, const std::u16string& table, int count,
                         std::vector<seal::RecordKind>* out);

// What a logbook's Seals table says of it, for its removal record: the
// number of records, the parts of the chain it holds, its first and last
// time. fallbackName: its name when no logbook start gives one.
kx::Status ReadRemovalRecord(kxdb::Connection& db, const std::u16string& table,
                             std::u16string fallbackName, seal::LogbookRemovalRecord* out);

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
// file). NoSuchTable when the logbook has no Seals table.
kx::Status ReadLogbookSeals(kxdb::Connection& db, std::u16string_view tableName,
                            const std::function<void(const StoredSeal&)>& each);

}  // namespace kxls
