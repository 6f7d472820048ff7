// The runtime log: the file that receives reports when no message sink is
// reachable. UTF-16LE without byte-order mark, one line per report, appended
// and never truncated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kxls {

// Creates the missing directories of the runtime log's path.
void PrepareRuntimeLogDirectory();

// Appends "hh:mm:ss.mmm  text\r\n" (local time), or with code other than 0
// and -1 "hh:mm:ss.mmm  text (Error: code)\r\n". A log that cannot be opened
// loses the line.
void WriteRuntimeLog(std::u16string_view text, int32_t code);

}  // namespace kxls
