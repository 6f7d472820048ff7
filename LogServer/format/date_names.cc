// Name tables in German until the text server gives others. Each name is
// kept to 49 UTF-16 units, the size of the slots the names were made for.
#include "format/date_names.h"

#include <array>
#include <mutex>
#include <string>

#include "format/date_text_source.h"
#include "format/date_time.h"

namespace kxfmt {
namespace {

constexpr size_t kMaxNameUnits = 49;

struct NameTables {
  std::array<std::u16string, 7> shortDays{u"So", u"Mo", u"Di", u"Mi", u"Do", u"Fr", u"Sa"};
  std::array<std::u16string, 7> longDays{u"Sonntag",  u"Montag",  u"Dienstag", u"Mittwoch",
                                         u"Donnerstag", u"Freitag", u"Samstag"};
  std::array<std::u16string, 12> shortMonths{u"Jan", u"Feb", u"März", u"Apr", u"Mai", u"Jun",
                                             u"Jul", u"Aug", u"Sept", u"Okt", u"Nov", u"Dez"};
  std::array<std::u16string, 12> longMonths{u"Januar",  u"Februar",   u"März",    u"April",
                                            u"Mai",     u"Juni",      u"Juli",    u"August",
                                            u"September", u"Oktober", u"November", u"Dezember"};
};

std::mutex g_mu;
NameTables& Tables() {  // guarded by g_mu
  static NameTables tables;
  return tables;
}

// An answer replaces the entry only when it is not empty.
void Take(IKXTextServer* server, LCID language, int key, LONG group, std::u16string* entry) {
  const std::string digits = std::to_string(key);
  std::u16string text =
      QueryGroupText(server, language, std::u16string(digits.begin(), digits.end()), group);
  if (text.empty()) return;
  if (text.size() > kMaxNameUnits) text.resize(kMaxNameUnits);
  *entry = std::move(text);
}

}  // namespace

std::u16string GetDateName(DateNameTable table, int index) {
  std::lock_guard<std::mutex> lock(g_mu);
  const NameTables& t = Tables();
  switch (table) {
    case DateNameTable::kShortDay:
      return index >= 0 && index < 7 ? t.shortDays[index] : std::u16string();
    case DateNameTable::kLongDay:
      return index >= 0 && index < 7 ? t.longDays[index] : std::u16string();
    case DateNameTable::kShortMonth:
      return index >= 1 && index <= 12 ? t.shortMonths[index - 1] : std::u16string();
    case DateNameTable::kLongMonth:
      return index >= 1 && index <= 12 ? t.longMonths[index - 1] : std::u16string();
  }
  return {};
}

// The queries run without the lock (they may be slow); the filled copy
// replaces the tables at once.
void LoadDateNames() {
  const LCID language = ConfiguredLanguage();
  kx::ComPtr<IKXTextServer> server = OpenTextServer();
  if (!server) return;
  NameTables t;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    t = Tables();
  }
  for (int i = 1; i <= 7; ++i) {
    Take(server.get(), language, i, -108, &t.shortDays[i - 1]);
    Take(server.get(), language, i, -106, &t.longDays[i - 1]);
  }
  for (int i = 1; i <= 12; ++i) {
    Take(server.get(), language, i, -109, &t.shortMonths[i - 1]);
    Take(server.get(), language, i, -107, &t.longMonths[i - 1]);
  }
  std::lock_guard<std::mutex> lock(g_mu);
  Tables() = std::move(t);
}

void ResetDateNames() {
  std::lock_guard<std::mutex> lock(g_mu);
  Tables() = NameTables();
}

}  // namespace kxfmt
