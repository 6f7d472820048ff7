/*
 * Checks whether a sealing key fits the chain's end in a Seals table. CheckKeyAgainstChainEnd
 * reads the last two rows by Position. If the last row ends the epoch just before the key's, the
 * anchor decides through CheckAnchorAgainstHead. If that row was sealed in the key's own epoch,
 * its MAC is recomputed from the previous seal with the key's record MAC key. Every case the rows
 * cannot decide leaves kUnknown with OK; only database errors fail.
 */
#include "sealing/seal_key_check.h"

#include <algorithm>
#include <string>
#include <vector>

#include "kx/utf.h"
#include "logbook/database_session.h"
#include "store/schema.h"
#include "sealing/seals_table.h"
#include "seal/canonical_form.h"

namespace kxls {
namespace {

using seal::RecordKind;

// A value of any other length is refused, and the caller then leaves the fit unknown.
bool SealOf(const kxdb::Value& v, seal::Seal* out) {
  const std::string bytes = kxdb::BytesOf(v);
  if (bytes.size() != out->size()) return false;
  std::copy(bytes.begin(), bytes.end(), out->begin());
  return true;
}

}  // namespace

KeyFit CheckAnchorAgainstHead(const std::optional<seal::Seal>& anchor, const seal::Seal& last) {
  // Without an anchor there is nothing to compare with.
  if (!anchor) return KeyFit::kUnknown;
  return *anchor == last ? KeyFit::kFits : KeyFit::kForeign;
}

kx::Status CheckKeyAgainstChainEnd(kxdb::Connection& db, std::u16string_view tableName,
                                   uint64_t keyEpoch, const seal::SecretKey& key,
                                   const std::optional<seal::Seal>& anchor,
                                   const std::optional<seal::Seal>& expectedLast, KeyFit* fit) {
  *fit = KeyFit::kUnknown;
  const kxdb::Dialect& d = db.dialect();
  const bool isServer = d.IsServer();
  const std::u16string table = SealsTableName(isServer, tableName);
  bool exists = false;
  kx::Status st = db.TableExists(table, &exists);
  // A missing table is OK with kUnknown.
  if (!st.ok() || !exists) return st;  // the chain's end is not here (a file set aside)
  std::vector<kxdb::Row> rows;
  st = db.Query(u"SELECT " + d.QuoteIdentifier(u"Kind") + u", " + d.QuoteIdentifier(u"EntryID") +
                    u", " + d.QuoteIdentifier(u"Epoch") + u", " + d.QuoteIdentifier(u"Record") +
                    u", " + d.QuoteIdentifier(u"Seal") + u" FROM " + d.QuoteIdentifier(table) +
                    u" ORDER BY " + d.QuoteIdentifier(u"Position") + u" DESC LIMIT 2",
                {}, &rows);
  if (!st.ok()) return st;
  if (rows.empty()) return kx::Status::OK();
  const kxdb::Row& last = rows[0];
  const auto* kind = std::get_if<int64_t>(&last[0]);
  const auto* epoch = std::get_if<int64_t>(&last[2]);
  seal::Seal lastSeal{};
  // A non-integer kind or epoch, a negative epoch or a seal of the wrong length leaves the fit
  // unknown.
  if (!kind || !epoch || *epoch < 0 || !SealOf(last[4], &lastSeal)) return kx::Status::OK();
  if (expectedLast && *expectedLast != lastSeal) {
    return kx::Status::OK();  // not the end it was said to be
  }
  const RecordKind k = static_cast<RecordKind>(*kind);
  const uint64_t e = static_cast<uint64_t>(*epoch);
  // For example, the last row ends epoch 4 and the key is for epoch 5: epoch 5 holds no record
  // yet, so only the anchor can tell.
  if (k == RecordKind::kEpochEnd && e + 1 == keyEpoch) {
    *fit = CheckAnchorAgainstHead(anchor, lastSeal);
    return kx::Status::OK();
  }
  // Keys are forward-secure, so a last record from any other epoch cannot be checked with this
  // key.
  if (e != keyEpoch) return kx::Status::OK();
  // The last record was sealed with this very key: its seal must verify.
  std::string bytes = kxdb::BytesOf(last[3]);
  // An empty Record marks an entry, whose bytes are rebuilt from its row in the entry table, found
  // through EntryID.
  if (bytes.empty()) {
    const auto* id = std::get_if<int64_t>(&last[1]);
    if (!id) return kx::Status::OK();  // a note's record: read back only with its logbook's notes
    const std::u16string entries = isServer ? EntryTableName(tableName) : u"Logbook";
    std::vector<std::u16string> columns;
    if (st = db.TableColumns(entries, &columns); !st.ok()) return st;
    std::vector<kxdb::Row> entry;
    const kxdb::Value param = *id;
    st = db.Query(u"SELECT * FROM " + d.QuoteIdentifier(entries) + u" WHERE " +
                      d.QuoteIdentifier(u"ID") + u" = ?",
                  std::span<const kxdb::Value>(&param, 1), &entry);
    if (!st.ok()) return st;
    // An entry that is gone or cannot be formed leaves the fit unknown.
    if (entry.empty() || !seal::EntryForm(LayoutOfColumns(columns), entry[0], &bytes).ok()) {
      return kx::Status::OK();
    }
  }
  seal::Seal previous{};
  // With a single row, a logbook start supplies its own previous seal (value-initialized when
  // absent), a chain start keeps the value-initialized one, and any other kind is undecidable.
  if (rows.size() > 1) {
    if (!SealOf(rows[1][4], &previous)) return kx::Status::OK();
  } else if (k == RecordKind::kLogbookStart) {
    seal::LogbookStartRecord start;
    if (!seal::ParseLogbookStart(bytes, &start)) return kx::Status::OK();
    previous = start.previousLastSeal.value_or(seal::Seal{});
  } else if (k != RecordKind::kChainStart) {
    return kx::Status::OK();
  }
  const seal::RecordMac mac(seal::RecordMacKey(key));
  *fit = mac.Compute(previous, bytes) == lastSeal ? KeyFit::kFits : KeyFit::kForeign;
  return kx::Status::OK();
}

}  // namespace kxls
