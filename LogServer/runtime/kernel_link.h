// Writing kernel variables: at once (SetValue) or in the background
// (SetValueAsync), and the entry counter that the writing of entries keeps.
#pragma once

#include <cstdint>

#include "kestrix/runtime.h"

namespace kxls {

class CKXEInterface;

// Writes value to the kernel variable handle through the server's kernel,
// tracing the write when the server's item trace follows that variable.
// True when the kernel took it; false without a kernel (nothing traced).
bool SetValue(CKXEInterface& server, LONG handle, const KXVALUE& value);

// SetValue on the server's background writer, in queue order. The value is
// copied, strings included; the caller keeps no obligation.
void SetValueAsync(CKXEInterface& server, LONG handle, const KXVALUE& value);

// After stored entries: counts them and, when "__LOG_ENTRIES" is
// registered, writes the new count (type 310) in the background. Callers
// serialise (the Logbook lock), which keeps the counts queued in counting
// order. A batch counts once for all its entries.
void WriteEntryCounter(CKXEInterface& server, uint32_t stored = 1);

}  // namespace kxls
