/*
 * Pure checks shared by every catalogue holder: the next identifier to assign, and whether a
 * UTF-16 name has no NUL and only paired surrogates.
 */
#include "catalogue/catalogue_rules.h"

#include <algorithm>

namespace kxls {

bool NextAssignedId(int64_t highestInUse, int32_t* next) {
  const int64_t highest = std::max<int64_t>(highestInUse, kAssignedIdsAbove);
  // At 2147483647 the next value would not fit 32 bits. Example: a highestInUse of 40 is raised to
  // 1000, so the result is 1001.
  if (highest >= INT32_MAX) return false;
  *next = static_cast<int32_t>(highest + 1);
  return true;
}

bool IsStorableName(std::u16string_view name) {
  auto isHigh = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  auto isLow = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c == 0) return false;
    if (isHigh(c)) {
      if (i + 1 == name.size() || !isLow(name[i + 1])) return false;
      ++i;
    } else if (isLow(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace kxls
