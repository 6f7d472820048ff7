// Storing one entry in the current logbook: the row of each layout, text
// keys resolved through the text server, values cut to their columns, and
// the once-only report of a failed insert.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kx/types.h"

namespace kxls {

class CKXEInterface;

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

// Stores the entry in the current logbook, which is open. Returns the
// insert's result; a failure is reported once until an insert works again,
// and with FastSave closes the logbook (but after an integrity violation).
// A stored entry is counted in "__LOG_ENTRIES" unless countLater is set, in
// which case the caller counts it with CountStoredEntries.
// REQUIRES: LogbookLock() held.
HRESULT Save2Logbook1(CKXEInterface& server, const EntryValues& entry, bool countLater = false);
HRESULT Save2Logbook2(CKXEInterface& server, const EntryValues& entry, bool countLater = false);

// Adds n stored entries to the entry counter and writes it to the kernel.
void CountStoredEntries(CKXEInterface& server, uint32_t n);

// s cut to at most width UTF-16 units, never inside a surrogate pair.
std::u16string_view CutUnits(std::u16string_view s, size_t width);

}  // namespace kxls
