// Patterns of any content in both dialects, on dates from the edges of the
// range and of the day; the %-formatter gets the same text. No controller is
// registered, so "#key#" references take the path without a text server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "format/date_time.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("KX_REGISTRY", "/nonexistent/kx-fuzz/registry.reg", 1);
  ::setenv("TZ", "Europe/Berlin", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string pattern;
  pattern.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) {
    pattern.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  static const DATE kDates[] = {
      kxfmt::DateFromParts(2026, 12, 4, 80709123456LL),  // 22:25:09.123456
      kxfmt::DateFromParts(2026, 12, 4, 0),
      kxfmt::DateFromParts(100, 1, 1, 43199999999LL),
      kxfmt::DateFromParts(9999, 12, 31, 86399999999LL),
      -1.25,
  };
  for (DATE date : kDates) {
    for (bool dialect : {false, true}) {
      std::u16string out;
      kxfmt::FormatDateTime(date, pattern, &out, dialect, 0);
    }
    kxfmt::FormatCTime(pattern, date);
  }
  return 0;
}
