// The rules every holder of the catalogue follows, whether it keeps the
// records in memory (the server's Catalogue) or adds rows to the project
// database (kxlog catalog): which numbers are identifiers, which identifier
// a new record is assigned, which category starts disabled, which names the
// stores keep apart.
#pragma once

#include <cstdint>
#include <string_view>

namespace kxls {

// Identifiers and text identifiers are 32-bit numbers: a wider one, cut,
// would name another category or event.
inline bool IsCatalogueNumber(int64_t n) { return n >= INT32_MIN && n <= INT32_MAX; }

// Identifiers are assigned above the highest in use, and never at or below
// this one: the first assigned is 1001. Lower ones are only ever wanted.
inline constexpr int32_t kAssignedIdsAbove = 1000;

// The identifier assigned to a new record when the highest in use is
// highestInUse; false when none is left (2147483647 is in use).
bool NextAssignedId(int64_t highestInUse, int32_t* next);

// A category wanted with an identifier below 1000 (negative ones too; 0
// wants none) starts disabled. Events never do.
inline bool CategoryStartsDisabled(int64_t wantedId) {
  return wantedId != 0 && wantedId < kAssignedIdsAbove;
}

// Whether the stores can keep the name apart from every other: no NUL (a
// server keeps text only up to it) and no lone surrogate (stored as U+FFFD,
// like every other lone one). Names that fail are refused.
bool IsStorableName(std::u16string_view name);

}  // namespace kxls
