#include "config/setting_table.h"

#include <charconv>
#include <cstdint>
#include <iterator>

#include "kx/utf.h"

namespace kxls {
namespace {

using K = SettingKind;

// The order of ReadSettings (configuration_loader.cc).
constexpr KnownSetting kSettings[] = {
    {"log_server", "LogPath", K::kText, "<DATADIR>/Logs", true},
    {"log_server", "FastSave", K::kBoolean, "0", true},
    {"log_server", "FlushFileBuffers", K::kBoolean, "0", true},
    {"log_server", "SaveUsers", K::kBoolean, "-1", true},
    {"log_server", "PageEvent", K::kNumber, "0", true},
    {"log_server", "SystemUserText", K::kText, "", true},
    {"log_server", "PageEventInterval", K::kText, "0.0:0:0", true},
    {"log_server", "Trigger", K::kText, "", true},
    {"log_server", "FileName", K::kText, "", true},
    {"log_server", "ParamNames", K::kText, "", true},
    {"log_server", "MaxFiles", K::kNumber, "0", true},
    {"log_server", "MaxSizeKb", K::kNumber, "0", true},
    {"log_server", "RenameDamagedFiles", K::kBoolean, "-1", true},
    {"log_server", "DataSystem", K::kNumber, "0", true},
    {"log_server", "DataServer", K::kText, "", true},
    {"alarm_server", "DataServer", K::kText, "", true},
    {"log_server", "DataServerUsername", K::kText, "", true},
    {"log_server", "DataServerPassword", K::kText, "", true},
    {"log_server", "UseMachineName", K::kBoolean, "-1", true},
    {"log_server", "DataServerConnectionTimeout", K::kNumber, "0", true},
    {"log_server", "ConnectionTimeout", K::kNumber, "0", true},
    {"Global", "HistoryLCID", K::kNumber, "0", true},
    {"Global", "LCID", K::kNumber, "1031", true},
    {"Global", "ProjectType", K::kText, "Single", true},
    {"config", "EncryptData", K::kBoolean, "0", true},
    {"config", "UTC", K::kBoolean, "0", true},
    {"config", "StorageWithNames", K::kBoolean, "0", true},
    {"Global", "Customer", K::kText, "", true},
    {"Global", "ProjectVersion", K::kText, "", true},
    {"user_server", "StoreFullUserName", K::kBoolean, "0", true},
    // init stores 1 for a new project unless told not to (the server's own
    // default for a project without it is 0).
    {"log_server", "Seal", K::kBoolean, "1", true},
    {"log_server", "SealKeyFile", K::kText, "", false},
};

template <typename T>
bool Integer(std::string_view text, T* out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, *out);
  return first != last && ec == std::errc() && end == last;
}

}  // namespace

std::span<const KnownSetting> KnownSettings() { return kSettings; }

const KnownSetting* FindKnownSetting(std::string_view section, std::string_view key) {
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
  return "text";
}

bool NormalizeSettingValue(SettingKind kind, std::string_view value, std::string* stored,
                           std::string* why) {
  switch (kind) {
    case SettingKind::kText:
      *stored = std::string(value);
      return true;
    case SettingKind::kNumber: {
      int32_t n = 0;
      if (!Integer(value, &n)) {
        *why = "a whole number from -2147483648 to 2147483647";
        return false;
      }
      *stored = std::to_string(n);
      return true;
    }
    case SettingKind::kBoolean: {
      for (const char* yes : {"true", "on", "yes"}) {
        if (kx::EqualsIgnoreCase(value, yes)) return *stored = "-1", true;
      }
      for (const char* no : {"false", "off", "no"}) {
        if (kx::EqualsIgnoreCase(value, no)) return *stored = "0", true;
      }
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

}  // namespace kxls
