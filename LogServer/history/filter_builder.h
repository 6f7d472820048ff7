// The statement of a log query: the column list of the storage layout, its
// FROM clause with the places of the entry table, and the WHERE clause of the
// filters in the engine's form.
//
// Values never become statement text. User, machine and the category and
// event names of the name-based layout are bound as "?" parameters; category
// ids, events and dates are numbers the builder formats itself. The entry
// table is filled into its places structurally (TableSlots), never by reading
// the statement as a format.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/types.h"
#include "store/schema.h"
#include "store/store.h"

namespace kxls {

// The filter arguments of GetLogData / GetLogData2. Counts below 0 count as 0;
// missing arrays as no filter; from = 0 as no time range.
struct LogFilterArgs {
  LONG categoryCount = 0;
  const LONG* categories = nullptr;
  LONG eventCount = 0;
  const LONG* events = nullptr;
  std::u16string_view user;
  std::u16string_view machine;
  DATE from = 0;
  DATE to = 0;
};

// Names of catalogue entries for the name-based layout; nullopt when the
// catalogue has none.
struct CatalogueNames {
  std::function<std::optional<std::u16string>(int32_t catId)> category;
  std::function<std::optional<std::u16string>(int32_t catId, int32_t event)> event;
};

// Text with places for the (quoted) entry table: the table goes between
// consecutive pieces.
struct TableSlots {
  std::vector<std::u16string> pieces;
  std::u16string Fill(std::u16string_view table) const;
};

struct LogFilter {
  StoreLayout layout = StoreLayout::kIdentifiers;
  bool server = false;            // the server engine's form
  TableSlots selectList;          // the columns, without "SELECT"
  TableSlots from;                // the FROM clause, without "FROM"
  std::u16string where;           // " WHERE ..." or empty
  std::vector<kxdb::Value> params;  // the "?" of `where`, in order

  // "SELECT <columns> FROM <from><where>" on that table.
  std::u16string Select(std::u16string_view table) const;
  // The statement with "%s" in the table's places (for reading it back).
  std::u16string Template() const;
};

// The two widenings of the time range, in days: a little less than half a
// second below `from`, exactly half a second above `to`.
inline constexpr double kFromWidening = 5.78703703587963e-06;
inline constexpr double kToWidening = 5.787037037037037e-06;

// Builds the statement of a query. utc: the UTC setting, for the server's
// date texts.
LogFilter BuildLogFilter(const LogFilterArgs& args, StoreLayout layout, bool server, bool utc,
                         const CatalogueNames& names);

// "<column> = ?" ignoring the case of ASCII letters, the way both engines
// read users and machines; column is in the engine's form already.
std::u16string EqualsIgnoringAsciiCase(bool server, std::u16string_view column);

}  // namespace kxls
