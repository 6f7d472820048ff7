// Resources compiled into the log server module: the string table, the
// version block, the message tables and the registrar script. They are data
// of the module itself, read through these functions only.
#pragma once

#include <cstdint>
#include <string_view>

namespace kxls {

// String table. Returns an empty view for an id that has no string.
std::u16string_view LoadStringResource(uint32_t id);
inline constexpr uint32_t IDS_PROJNAME = 100;

// Version block: string tables by their "language+code page" name
// ("040704e4"), each a list of name/value pairs.
struct VersionString {
  const char16_t* name;
  const char16_t* value;
};
struct VersionStringTable {
  const char16_t* block;  // e.g. u"040704e4"
  const VersionString* strings;
  size_t count;
};
struct VersionResource {
  const VersionStringTable* tables;
  size_t count;
};
// The module's version block; nullptr when the module has none.
const VersionResource* ModuleVersionResource();
// Looks up "\\StringFileInfo\\<block>\\<name>"; nullptr when missing.
const char16_t* QueryVersionString(const VersionResource& res, std::u16string_view block,
                                   std::u16string_view name);
// Tests swap the version block (nullptr = a module without one) to see the
// fall-backs, and restore the real one afterwards.
void OverrideVersionResourceForTesting(const VersionResource* res);
void RestoreVersionResource();

// Message tables. Languages: 1031 German, 1033 English, 53247 the code form
// that the text server resolves later.
inline constexpr uint32_t kLangGerman = 1031;
inline constexpr uint32_t kLangEnglish = 1033;
inline constexpr uint32_t kLangCodeForm = 53247;
// The template of a message (inserts unfilled, "\r\n" at the end), or an
// empty view when the table has no such id or language.
std::u16string_view FindMessageTemplate(uint32_t id, uint32_t language);

// The registrar script of the class, with %NAME%-style replacement names.
std::u16string_view RegistrarScript();
inline constexpr uint32_t IDR_REGISTRY = 101;

}  // namespace kxls
