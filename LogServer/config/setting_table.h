// The settings the log server reads from a project's configuration: section,
// key, how it is read, and the value a new project starts with. The loader
// reads what this table names (a test holds the two together), so the tools
// store, check and list settings by it rather than by rules of their own.
#pragma once

#include <cstddef>
#include <cstdint>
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
  const char* absent;   // what the server takes when the project has none
                        // ("<...>": a value it derives)
  int32_t min, max;     // kNumber: the values the server acts on
  size_t width;         // kText: the buffer it reads into; it keeps width - 1
                        // UTF-16 units
  const char* values;   // what the values mean, where the number alone
                        // does not say ("" otherwise)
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

// The same for one setting: also false when a number is outside the
// setting's range or a text longer than the server keeps, *why saying what
// the setting takes.
bool CheckSettingValue(const KnownSetting& setting, std::string_view value, std::string* stored,
                       std::string* why);

// What a setting takes, for people: "0 to 6 (0 daily, ...)", "text, at
// most 259 characters", "yes or no".
std::string SettingRangeText(const KnownSetting& setting);

}  // namespace kxls
