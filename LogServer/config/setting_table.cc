/*
 * Holds one constant table of the settings the log server reads, in reading order, together with
 * the checks tools apply to a value before storing it. FindKnownSetting looks up a row by section
 * and key. CheckSettingValue runs NormalizeSettingValue to turn the text into its stored form,
 * then tests the row's range or width. SettingRangeText turns a row back into the words a
 * rejection reports, and the Integer helper underlies both the number and the boolean conversions.
 */
#include "config/setting_table.h"

#include <charconv>
#include <cstdint>
#include <iterator>

#include "config/logbook_settings.h"
#include "kx/utf.h"

namespace kxls {
namespace {

using K = SettingKind;

// The int32 maximum, used as the upper bound of numbers without a limit, so their range check only
// rejects values below min (0 in this table).
constexpr int32_t kAny = 2147483647;
constexpr size_t kPath = kWidthPath, kName = kWidthName, kFile = kWidthFileName;

// The order of ReadSettings (configuration_loader.cc), with the defaults,
// ranges and widths it reads them with.
constexpr KnownSetting kSettings[] = {
    {"log_server", "LogPath", K::kText, "<DATADIR>/Logs", true, "<project directory>", 0, 0, kPath, ""},
    {"log_server", "FastSave", K::kBoolean, "0", true, "0", 0, 0, 0, ""},
    {"log_server", "FlushFileBuffers", K::kBoolean, "0", true, "0", 0, 0, 0, ""},
    {"log_server", "SaveUsers", K::kBoolean, "-1", true, "-1", 0, 0, 0, ""},
    // PeriodName knows these; any other value opens no logbook at all.
    {"log_server", "PageEvent", K::kNumber, "0", true, "0", 0, 6, 0,
     "0 daily, 1 weekly, 2 monthly, 3 yearly, 4 on the trigger, 5 never, 6 by interval"},
    {"log_server", "SystemUserText", K::kText, "", true, "", 0, 0, kName, ""},
    {"log_server", "PageEventInterval", K::kText, "0.0:0:0", true, "0.0:0:0", 0, 0, 100,
     "days.hours:minutes:seconds, for PageEvent 6"},
    {"log_server", "Trigger", K::kText, "", true, "", 0, 0, kFile, "a variable, for PageEvent 4"},
    {"log_server", "FileName", K::kText, "", true, "", 0, 0, kFile, ""},
    {"log_server", "ParamNames", K::kText, "", true, "", 0, 0, kFile, ""},
    {"log_server", "MaxFiles", K::kNumber, "0", true, "0", 0, kAny, 0, "0 no limit"},
    {"log_server", "MaxSizeKb", K::kNumber, "0", true, "0", 0, kAny, 0, "0 no limit"},
    {"log_server", "RenameDamagedFiles", K::kBoolean, "-1", true, "-1", 0, 0, 0, ""},
    {"log_server", "DataSystem", K::kNumber, "0", true, "0", 0, 1, 0,
     "0 files in LogPath, 1 a database server"},
    {"log_server", "DataServer", K::kText, "", true, "", 0, 0, kPath, "host[:port][:database]"},
    {"alarm_server", "DataServer", K::kText, "", true, "", 0, 0, kPath, "host[:port][:database]"},
    {"log_server", "DataServerUsername", K::kText, "", true, "", 0, 0, kName, ""},
    {"log_server", "DataServerPassword", K::kText, "", true, "", 0, 0, kName, ""},
    {"log_server", "UseMachineName", K::kBoolean, "-1", true, "-1", 0, 0, 0, ""},
    {"log_server", "DataServerConnectionTimeout", K::kNumber, "0", true, "0", 0, kAny, 0,
     "milliseconds, 0 the built-in 20 s"},
    {"log_server", "ConnectionTimeout", K::kNumber, "0", true, "0", 0, kAny, 0,
     "milliseconds, 0 the built-in 20 s"},
    {"Global", "HistoryLCID", K::kNumber, "0", true, "0", 0, kAny, 0, "0 the project's LCID"},
    {"Global", "LCID", K::kNumber, "1031", true, "1031", 0, kAny, 0, ""},
    {"Global", "ProjectType", K::kText, "Single", true, "Single", 0, 0, kName, ""},
    {"config", "EncryptData", K::kBoolean, "0", true, "0", 0, 0, 0, ""},
    {"config", "UTC", K::kBoolean, "0", true, "0", 0, 0, 0, ""},
    {"config", "StorageWithNames", K::kBoolean, "0", true, "0", 0, 0, 0, ""},
    {"Global", "Customer", K::kText, "", true, "", 0, 0, kName, ""},
    {"Global", "ProjectVersion", K::kText, "", true, "", 0, 0, kName, ""},
    {"user_server", "StoreFullUserName", K::kBoolean, "0", true, "0", 0, 0, 0, ""},
    // init stores 1 for a new project unless told not to (the server's own
    // default for a project without it is 0).
    {"log_server", "Seal", K::kBoolean, "1", true, "0", 0, 0, 0, ""},
    {"log_server", "SealKeyFile", K::kText, "", false, "<project directory>/seal.key", 0, 0,
     kPath, ""},
};

// Accepts only a text that is, as a whole, one decimal integer of type T with at most one leading
// "+". Empty text, "+" alone, spaces, trailing characters or a value outside T all give false.
template <typename T>
bool Integer(std::string_view text, T* out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts "-" but not "+", so a leading plus is skipped here; "+5" then reads as 5.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, *out);
  // first != last rejects both empty text and a lone "+"; end == last rejects trailing text such
  // as "12a"; ec is result_out_of_range for "2147483648" read as int32.
  return first != last && ec == std::errc() && end == last;
}

}  // namespace

std::span<const KnownSetting> KnownSettings() { return kSettings; }

const KnownSetting* FindKnownSetting(std::string_view section, std::string_view key) {
  // A linear search that returns the first match. The section is part of the key, so the
  // DataServer rows of log_server and alarm_server are told apart.
  for (const KnownSetting& s : kSettings) {
    if (kx::EqualsIgnoreCase(section, s.section) && kx::EqualsIgnoreCase(key, s.key)) return &s;
  }
  return nullptr;
}

const char* SettingKindName(SettingKind kind) {
  switch (kind) {
    case SettingKind::kText: return "text";
    case SettingKind::kNumber: return "number";
    case SettingKind::kBoolean: return "boolean";
  }
  // Reached only for a kind value outside the enumerators, which is then named as text.
  return "text";
}

bool NormalizeSettingValue(SettingKind kind, std::string_view value, std::string* stored,
                           std::string* why) {
  switch (kind) {
    case SettingKind::kText:
      *stored = std::string(value);
      return true;
    case SettingKind::kNumber: {
      // Parsed as int32 and stored through std::to_string, so "+007" is stored as "7".
      int32_t n = 0;
      if (!Integer(value, &n)) {
        *why = "a whole number from -2147483648 to 2147483647";
        return false;
      }
      *stored = std::to_string(n);
      return true;
    }
    case SettingKind::kBoolean: {
      // The words are tried before the number, ignoring case, so "YES" stores "-1".
      for (const char* yes : {"true", "on", "yes"}) {
        if (kx::EqualsIgnoreCase(value, yes)) return *stored = "-1", true;
      }
      for (const char* no : {"false", "off", "no"}) {
        if (kx::EqualsIgnoreCase(value, no)) return *stored = "0", true;
      }
      // Any other boolean must be a 16-bit integer: "1" stores "1", while "70000" fails.
      int16_t n = 0;
      if (!Integer(value, &n)) {
        *why = "a boolean: -1 (or true, on, yes) or 0 (false, off, no)";
        return false;
      }
      *stored = std::to_string(n);
      return true;
    }
  }
  return false;
}

bool CheckSettingValue(const KnownSetting& setting, std::string_view value, std::string* stored,
                       std::string* why) {
  if (!NormalizeSettingValue(setting.kind, value, stored, why)) return false;
  // Numbers are checked against min and max. Texts are checked by the UTF-16 length of the value
  // as given, so a kPath text may have up to 259 units and PageEventInterval (width 100) up to 99.
  if (setting.kind == SettingKind::kNumber) {
    // stored is decimal text just produced from an int32, so stoll parses it. For example,
    // PageEvent "7" is above max 6 and is rejected.
    const int64_t n = std::stoll(*stored);
    if (n < setting.min || n > setting.max) {
      *why = SettingRangeText(setting);
      return false;
    }
  } else if (setting.kind == SettingKind::kText && kx::Utf8ToUtf16(value).size() > setting.width - 1) {
    *why = SettingRangeText(setting);
    return false;
  }
  return true;
}

std::string SettingRangeText(const KnownSetting& setting) {
  std::string text;
  switch (setting.kind) {
    case SettingKind::kBoolean:
      // Returns early, so a boolean row's values text is never appended.
      return "yes or no (on/off, true/false)";
    case SettingKind::kNumber:
      text = std::to_string(setting.min) + " to " + std::to_string(setting.max);
      break;
    case SettingKind::kText:
      text = "text of at most " + std::to_string(setting.width - 1) + " characters";
      break;
  }
  // A non-empty values text is appended in parentheses, which gives "0 to 6 (0 daily, 1 weekly,
  // ...)" for PageEvent.
  if (*setting.values) text += std::string(" (") + setting.values + ")";
  return text;
}

}  // namespace kxls
