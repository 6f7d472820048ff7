/*
 * Builds a query's parallel result arrays one entry at a time and hands them to the caller. Append
 * writes each wanted field at index count_ and calls Grow when count_ reaches capacity_. Any
 * allocation failure empties the builder through Clear. Release trims the arrays to count_ and
 * gives up ownership, after which the caller frees them with FreeLogEntryArrays.
 */
#include "history/log_entry_arrays.h"

#include <cstring>

#include "kx/oleauto.h"
#include "kx/bstr.h"

namespace kxls {
namespace {

// An array the caller did not ask for stays null and counts as grown. On a failed realloc the old
// block and pointer are kept, so the array still holds its entries.
template <typename T>
bool Resize(T*& array, bool wanted, size_t capacity) {
  if (!wanted) return true;
  void* grown = CoTaskMemRealloc(array, capacity * sizeof(T));
  if (!grown) return false;
  array = static_cast<T*>(grown);
  return true;
}


template <typename T>
void FreeArray(T*& array) {
  CoTaskMemFree(array);
  array = nullptr;
}

// Only the first count slots are freed, because slots past count were never written and realloc
// leaves them uninitialised.
void FreeStrings(BSTR* strings, size_t count) {
  if (!strings) return;
  for (size_t i = 0; i < count; ++i) SysFreeString(strings[i]);
}

}  // namespace

LogEntryArrayBuilder::~LogEntryArrayBuilder() { Clear(); }

void LogEntryArrayBuilder::Clear() {
  FreeLogEntryArrays(a_, count_);
  count_ = capacity_ = 0;
}

// Geometric growth: realloc of large blocks moves pages instead of copying,
// so the arrays never exist twice.
bool LogEntryArrayBuilder::Grow() {
  // Capacity goes 0, 256, 512, 1024 and so on. capacity_ changes only when every wanted array
  // grew, so arrays grown before a failure are just larger than recorded.
  const size_t capacity = capacity_ == 0 ? 256 : capacity_ * 2;
  const bool ok = Resize(a_.catIds, wanted_.catIds, capacity) &&
                  Resize(a_.events, wanted_.events, capacity) &&
                  Resize(a_.users, wanted_.users, capacity) &&
                  Resize(a_.machines, wanted_.machines, capacity) &&
                  Resize(a_.timeStamps, wanted_.timeStamps, capacity) &&
                  Resize(a_.texts, wanted_.texts, capacity) &&
                  Resize(a_.params1, wanted_.params1, capacity) &&
                  Resize(a_.params2, wanted_.params2, capacity) &&
                  Resize(a_.historicalFilenames, wanted_.historicalFilenames, capacity) &&
                  Resize(a_.logIds, wanted_.logIds, capacity) &&
                  Resize(a_.hasNotes, wanted_.hasNotes, capacity);
  if (ok) capacity_ = capacity;
  return ok;
}

bool LogEntryArrayBuilder::Append(const LogEntryFields& e) {
  if (count_ == capacity_ && !Grow()) {
    Clear();
    return false;
  }
  const size_t i = count_;
  bool ok = true;
  auto str = [&](BSTR* array, std::u16string_view value) {
    if (!array) return;
    array[i] = kx::NewBstr(value);
    ok = ok && array[i] != nullptr;
  };
  if (a_.catIds) a_.catIds[i] = e.catId;
  if (a_.events) a_.events[i] = e.event;
  if (a_.timeStamps) a_.timeStamps[i] = e.timeStamp;
  if (a_.params2) a_.params2[i] = e.param2;
  if (a_.logIds) a_.logIds[i] = e.logId;
  if (a_.hasNotes) a_.hasNotes[i] = e.hasNotes ? VARIANT_TRUE : VARIANT_FALSE;
  str(a_.users, e.user);
  str(a_.machines, e.machine);
  str(a_.texts, e.text);
  str(a_.params1, e.param1);
  str(a_.historicalFilenames, e.historicalFilename);
  // count_ rises before a failed string clears the builder, so Clear also frees the strings
  // already made for this entry.
  ++count_;
  if (!ok) Clear();
  return ok;
}

LogEntryArrays LogEntryArrayBuilder::Release() {
  if (count_ > 0 && count_ < capacity_) {
    // Trimming cannot fail in a way that matters: the larger block stays.
    Resize(a_.catIds, wanted_.catIds, count_);
    Resize(a_.events, wanted_.events, count_);
    Resize(a_.users, wanted_.users, count_);
    Resize(a_.machines, wanted_.machines, count_);
    Resize(a_.timeStamps, wanted_.timeStamps, count_);
    Resize(a_.texts, wanted_.texts, count_);
    Resize(a_.params1, wanted_.params1, count_);
    Resize(a_.params2, wanted_.params2, count_);
    Resize(a_.historicalFilenames, wanted_.historicalFilenames, count_);
    Resize(a_.logIds, wanted_.logIds, count_);
    Resize(a_.hasNotes, wanted_.hasNotes, count_);
  }
  // Emptying a_ keeps the destructor's Clear from freeing arrays the caller now owns.
  LogEntryArrays out = a_;
  a_ = LogEntryArrays();
  count_ = capacity_ = 0;
  return out;
}

void FreeLogEntryArrays(LogEntryArrays& a, size_t count) {
  // Strings are freed first, while the arrays that hold their pointers still exist.
  FreeStrings(a.users, count);
  FreeStrings(a.machines, count);
  FreeStrings(a.texts, count);
  FreeStrings(a.params1, count);
  FreeStrings(a.historicalFilenames, count);
  FreeArray(a.catIds);
  FreeArray(a.events);
  FreeArray(a.users);
  FreeArray(a.machines);
  FreeArray(a.timeStamps);
  FreeArray(a.texts);
  FreeArray(a.params1);
  FreeArray(a.params2);
  FreeArray(a.historicalFilenames);
  FreeArray(a.logIds);
  FreeArray(a.hasNotes);
}

}  // namespace kxls
