// The parallel arrays of a query result, grown as rows are read (the
// engines give no row count up front) and handed over to the receiver.
// Arrays come from CoTaskMemAlloc, strings are BSTRs; whoever holds them
// after Release frees them (FreeLogEntryArrays does it all).
#pragma once

#include <cstddef>
#include <string_view>

#include "kx/types.h"

namespace kxls {

struct LogEntryArrays {
  LONG* catIds = nullptr;
  LONG* events = nullptr;
  BSTR* users = nullptr;
  BSTR* machines = nullptr;
  DATE* timeStamps = nullptr;
  BSTR* texts = nullptr;
  BSTR* params1 = nullptr;
  LONG* params2 = nullptr;
  BSTR* historicalFilenames = nullptr;
  LONG* logIds = nullptr;
  VARIANT_BOOL* hasNotes = nullptr;
};

// Which arrays a caller asks for.
struct WantedArrays {
  bool catIds = true, events = true, users = true, machines = true, timeStamps = true,
       texts = true, params1 = true, params2 = true, historicalFilenames = true, logIds = true,
       hasNotes = true;
};

// One entry as read.
struct LogEntryFields {
  int32_t catId = 0, event = 0, param2 = 0, logId = 0;
  DATE timeStamp = 0;
  bool hasNotes = false;
  std::u16string_view user, machine, text, param1, historicalFilename;
};

class LogEntryArrayBuilder {
 public:
  explicit LogEntryArrayBuilder(const WantedArrays& wanted) : wanted_(wanted) {}
  ~LogEntryArrayBuilder();
  LogEntryArrayBuilder(const LogEntryArrayBuilder&) = delete;
  LogEntryArrayBuilder& operator=(const LogEntryArrayBuilder&) = delete;

  // False when memory ran out; the builder then holds nothing.
  bool Append(const LogEntryFields& entry);
  size_t count() const { return count_; }
  // Hands the arrays over (trimmed to count) and empties the builder.
  LogEntryArrays Release();
  // Frees what it holds: the strings and the arrays.
  void Clear();

 private:
  bool Grow();

  WantedArrays wanted_;
  LogEntryArrays a_;
  size_t count_ = 0, capacity_ = 0;
};

// Frees the strings of count entries and every array.
void FreeLogEntryArrays(LogEntryArrays& arrays, size_t count);

}  // namespace kxls
