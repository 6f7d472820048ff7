/*
 * Turns raw configuration text into the values the logbook uses: a day and time interval in
 * seconds, a millisecond time-out in whole seconds, the single-station test, and the split of a
 * DataServer value into server and database. ApplyServerStore is the only rule here that writes
 * LogbookSettings. It splits both of its inputs with SplitDataServer and compares the halves to
 * choose the database name.
 */
#include "config/configuration_rules.h"

#include <limits>

#include "kx/utf.h"
#include "product/path_expansion.h"

namespace kxls {
namespace {

// Leading decimal digits of a part, saturating.
int64_t PartValue(std::u16string_view part) {
  int64_t v = 0;
  for (char16_t c : part) {
    // Stops at the first non-digit, so a sign or trailing text ends the number: "-1" gives 0 and
    // "5 extra" gives 5.
    if (c < u'0' || c > u'9') break;
    v = v * 10 + (c - u'0');
    // Caps at the int32 maximum as soon as that is passed, so v * 10 stays well inside int64
    // however many digits follow.
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  }
  return v;
}

}  // namespace

DataServerValue SplitDataServer(const std::u16string& value) {
  DataServerValue v;
  // A ":" inside the brackets of an IPv6 host never ends the server part.
  size_t from = 0;
  if (!value.empty() && value[0] == u'[') {
    const size_t close = value.find(u']');
    if (close != std::u16string::npos) from = close + 1;
  }
  // The last colon decides the split, so "db1:5433:Plant" becomes server "db1:5433" with database
  // "Plant", and "db1:5433" becomes server "db1" with database "5433".
  const size_t colon = value.rfind(u':');
  // For "[::1]" the last colon (index 3) lies before from (5), so the whole value is the server.
  if (colon == std::u16string::npos || colon < from) {
    v.server = value;
  } else {
    v.server = value.substr(0, colon);
    v.database = value.substr(colon + 1);
    v.hasDatabase = true;
  }
  return v;
}

int32_t ParsePageEventInterval(const std::u16string& raw) {
  std::u16string_view text(raw);
  if (text.size() > 99) text = text.substr(0, 99);
  int64_t days = 0;
  size_t dot = text.find(u'.');
  std::u16string_view rest = text;
  if (dot != std::u16string_view::npos) {
    days = PartValue(text.substr(0, dot));
    rest = text.substr(dot + 1);
  }
  // hours:minutes:seconds, from the left; a text without "." starts with hours.
  int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !rest.empty(); ++i) {
    size_t colon = rest.find(u':');
    parts[i] = PartValue(rest.substr(0, colon));
    if (colon == std::u16string_view::npos) break;
    rest = rest.substr(colon + 1);
  }
  // For "1.2:3:4" this is ((1*24+2)*60+3)*60+4 = 93784. Each part is at most the int32 maximum, so
  // the product fits in int64.
  const int64_t total = ((days * 24 + parts[0]) * 60 + parts[1]) * 60 + parts[2];
  return total > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(total);
}

int32_t TimeoutSecondsFromMs(int32_t ms) {
  if (ms <= 0) return 0;
  // Widened to int64 so that adding 999 cannot overflow at the int32 maximum; 1001 ms gives
  // (1001+999)/1000 = 2.
  return static_cast<int32_t>((static_cast<int64_t>(ms) + 999) / 1000);
}

bool IsSingleStationProject(const std::u16string& projectType) {
  std::u16string_view head = std::u16string_view(projectType).substr(0, 6);
  return kx::EqualsIgnoreCase(head, u"Single");
}

bool ApplyServerStore(const std::u16string& own, const std::u16string& alarm, bool useMachineName,
                      LogbookSettings* s) {
  const DataServerValue mine = SplitDataServer(own);
  const DataServerValue theirs = SplitDataServer(alarm);
  s->DataServer = CutToWidth(mine.server, kWidthPath);
  // The values differ unless the alarm value also names a database and both halves match ignoring
  // case, so an alarm value without a database never conflicts.
  const bool differ = !theirs.hasDatabase || !kx::EqualsIgnoreCase(mine.database, theirs.database) ||
                      !kx::EqualsIgnoreCase(mine.server, theirs.server);
  if (mine.hasDatabase && differ) {
    // Cutting to 94 units leaves room for the five-unit "@SQL@" within the 99 units the width
    // keeps.
    std::u16string name = mine.database.substr(0, 94);
    kxcfg::ReplacePlaceholder(&name, u"<COMPUTERNAME>", useMachineName ? s->ComputerName : u"");
    s->SqlDatabaseName = CutToWidth(u"@SQL@" + name, kWidthSqlDatabaseName);
    return true;
  }
  // Reached when the own value has no database part or matches the alarm server; without a machine
  // name, SqlDatabaseName keeps its earlier value.
  if (useMachineName && !s->ComputerName.empty()) {
    s->SqlDatabaseName =
        CutToWidth(u"@SQL@Kestrix#" + s->ComputerName + u"#Logs", kWidthSqlDatabaseName);
  }
  return !mine.hasDatabase;  // false: the same database and instance as the alarm server
}

}  // namespace kxls
