// Whether the sealing key file belongs to the chain it is about to extend.
// Keys are forward-secure, so a key cannot be checked against older
// records: only against the chain's last record when that was sealed in the
// key's own epoch, or, when the key's epoch holds no record yet, against
// the anchor its file keeps (the seal that epoch follows). Another
// project's key file, or an old copy, fails one of the two.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kx/types.h"
#include "store/store.h"
#include "seal/seal_chain.h"
#include "seal/seal_key.h"

namespace kxls {

enum class KeyFit {
  kFits,
  kForeign,  // the key or its anchor does not seal the chain's end
  kUnknown,  // nothing to check it by (an older file without anchor, a note last)
};

// tableName: the server logbook's name (empty for a file) whose Seals
// table holds the chain's end; expectedLast: the chain's last seal as a
// head gives it (a table that ends otherwise is not the end: kUnknown).
kx::Status CheckKeyAgainstChainEnd(kxdb::Connection& db, std::u16string_view tableName,
                                   uint64_t keyEpoch, const seal::SecretKey& key,
                                   const std::optional<seal::Seal>& anchor,
                                   const std::optional<seal::Seal>& expectedLast, KeyFit* fit);

// The same against a head that ends its epoch's records at zero: only the
// anchor can tell.
KeyFit CheckAnchorAgainstHead(const std::optional<seal::Seal>& anchor, const seal::Seal& last);

}  // namespace kxls
