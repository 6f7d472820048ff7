// Storing one entry in the current logbook (CurrentLogbook::Save2Logbook1
// and 2): the row of each layout, text keys resolved through the text
// server, values cut to their columns, and the once-only report of a failed
// insert.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kx/types.h"

namespace kxls {

// One entry as Log and MultiLog hand it over. category and event are the
// identifier and number (identifier-based layout) or the DbIds (name-based).
struct EntryValues {
  std::u16string_view user;
  std::u16string_view machine;
  int32_t category = 0;
  int32_t event = 0;
  DATE timeStamp = 0;  // 0 = now
  std::u16string_view text;
  std::u16string_view param1;
  int32_t param2 = 0;
};

// The filled entry, in the stored widths.
struct EntryRow {
  int32_t catId = 0, event = 0, param2 = 0;
  std::u16string user, machine, text, textId, textName, textParams, param1, sortBuffer;
  DATE date = 0, utcDate = 0;
};

// s cut to at most width UTF-16 units, never inside a surrogate pair.
std::u16string_view CutUnits(std::u16string_view s, size_t width);

}  // namespace kxls
