// The day and month names the pattern formatter writes. Process-wide; read
// as copies under a lock, so a concurrent LoadDateNames never tears a name.
#pragma once

#include <string>

namespace kxfmt {

enum class DateNameTable { kShortDay, kLongDay, kShortMonth, kLongMonth };

// Days 0..6 (Sunday = 0), months 1..12; empty for any other index.
std::u16string GetDateName(DateNameTable table, int index);

}  // namespace kxfmt
