// The settings the log server reads from a project's configuration: section,
// key, how it is read, and the value a new project starts with. The loader
// reads what this table names (a test holds the two together), so the tools
// store, check and list settings by it rather than by rules of their own.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kxls {

// How the server reads a setting: a setting that does not convert stops
// the reading of every later one (they keep their defaults).
enum class SettingKind {
  kText,     // any text, cut to its width
  kNumber,   // a 32-bit integer
  kBoolean,  // a 16-bit integer, 0 false, anything else true (-1 by custom)
};

struct KnownSetting {
  const char* section;
  const char* key;
  SettingKind kind;
  const char* initial;  // what `kxlog init` stores for a new project
  bool storedByInit;    // false: left unset (the server derives its default)
};

// In the order the server reads them.
std::span<const KnownSetting> KnownSettings();

// The setting of that section and key (ASCII case ignored, as the
// configuration access compares them); null when the server reads none.
const KnownSetting* FindKnownSetting(std::string_view section, std::string_view key);

// "text", "number", "boolean".
const char* SettingKindName(SettingKind kind);

// Whether the server reads `value` as this kind, and the value to store:
// numbers and booleans in decimal (a boolean also from true/false, on/off,
// yes/no, stored as -1/0). False with *why when it does not convert.
bool NormalizeSettingValue(SettingKind kind, std::string_view value, std::string* stored,
                           std::string* why);

}  // namespace kxls
