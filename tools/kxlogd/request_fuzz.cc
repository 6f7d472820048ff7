// Feeds arbitrary bytes to every parser of kxlogd's input: the query string
// (and the entry query built from it), the entry, logbook, note and switch
// bodies, path segments, cursors, times and the settings file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "request_parsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  kxlogd::InputError error;
  kxlogd::Params params;
  if (kxlogd::ParseQueryString(text, &params, &error)) {
    kxlogd::EntryQuery q;
    kxlogd::ParseEntryQuery(params, &q, &error);
  }
  std::vector<kxlogd::EntryInput> entries;
  kxlogd::ParseEntriesBody(text, 1000, &entries, &error);
  std::string name;
  bool continueExisting = false;
  kxlogd::ParseLogbookBody(text, &name, &continueExisting, &error);
  std::string note, reason;
  kxlogd::ParseNoteBody(text, true, &note, &reason, &error);
  bool enabled = false;
  kxlogd::ParseSwitchBody(text, &enabled, &error);
  std::string segment;
  if (kxlogd::DecodePathSegment(text, &segment) && segment.find('\0') != std::string::npos) __builtin_trap();
  kxlogd::Cursor c;
  if (kxlogd::DecodeCursor(text, &c)) {
    // What decodes must encode back to itself.
    if (kxlogd::EncodeCursor(c) != text) __builtin_trap();
  }
  DATE d = 0;
  if (kxlogd::ParseIsoTime(text, &d)) (void)kxlogd::UtcIsoOf(d);
  kxlogd::Settings s;
  std::string message;
  kxlogd::ParseSettings(text, &s, &message);
  return 0;
}
