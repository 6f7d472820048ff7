// The rules by which raw settings become the values the logbook uses. Kept
// apart from the loader so that each rule is tested alone.
#pragma once

#include <cstdint>
#include <string>

#include "config/logbook_settings.h"

namespace kxls {

// "days.hours:minutes:seconds" in seconds: the text (at most 99 units) is split
// at the first "." and then at each ":", each part a decimal number (no digits
// = 0). Saturates instead of overflowing.
int32_t ParsePageEventInterval(const std::u16string& text);

// A connection time-out in milliseconds as whole seconds, rounded up; 0 for
// values that are not above 0 (the caller then keeps its value).
int32_t TimeoutSecondsFromMs(int32_t ms);

// Whether ProjectType means single-station user tracking: its first six
// units equal "Single" ignoring case.
bool IsSingleStationProject(const std::u16string& projectType);

// A DataServer value: "<server>:<database>" or "<server>" alone. The
// database is what follows the last ":" that is not inside brackets; the
// server before it is host[:port], where an IPv6 host is written in
// brackets ("[::1]:5433:Plant"), a port is all digits, and a host that
// starts with "/" is a socket directory ("/run/postgresql:5433:Plant").
// "db1:Plant" is host db1 with database Plant; no ":" is a host alone.
struct DataServerValue {
  std::u16string server;    // host[:port] as the store connects to it
  std::u16string database;  // empty when the value names none
  bool hasDatabase = false;
};
DataServerValue SplitDataServer(const std::u16string& value);

// Splits the log server's and the alarm server's DataServer values and sets
// s.DataServer (the server part) and s.SqlDatabaseName. Returns false when
// both name the same database on the same server: the caller reports that,
// the default name is then in place.
bool ApplyServerStore(const std::u16string& own, const std::u16string& alarm, bool useMachineName,
                      LogbookSettings* s);

}  // namespace kxls
