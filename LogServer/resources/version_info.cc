/*
 * Holds the module's built-in version block, a single table of name/value strings, and serves it
 * through ModuleVersionResource. A test can swap in another block, or none, with
 * OverrideVersionResourceForTesting until RestoreVersionResource. QueryVersionString searches
 * whichever block it is handed.
 */
#include <atomic>

#include "resources/resources.h"

namespace kxls {
namespace {

// German, code page 1252: the block the server reads its description from.
constexpr VersionString kGermanStrings[] = {
    {u"CompanyName", u"Brenvik GmbH"},
    {u"FileDescription", u"Protokollserver"},
    {u"FileVersion", u"7.30.001"},
    {u"InternalName", u"LogServer"},
    {u"OriginalFilename", u"KXLogServer.so"},
    {u"ProductName", u"Kestrix"},
    {u"ProductVersion", u"7.3"},
};
constexpr VersionStringTable kTables[] = {
    {u"040704e4", kGermanStrings, sizeof(kGermanStrings) / sizeof(kGermanStrings[0])},
};
// The count of 1 matches the single entry of kTables and must follow it if tables are added.
constexpr VersionResource kVersion = {kTables, 1};

std::atomic<const VersionResource*> g_override{nullptr};
// A separate flag lets an override of nullptr mean a module without a version block, distinct from
// having no override.
std::atomic<bool> g_overridden{false};

}  // namespace

const VersionResource* ModuleVersionResource() {
  if (g_overridden.load()) return g_override.load();
  return &kVersion;
}

const char16_t* QueryVersionString(const VersionResource& res, std::u16string_view block,
                                   std::u16string_view name) {
  for (size_t t = 0; t < res.count; ++t) {
    const VersionStringTable& table = res.tables[t];
    // Block and name must match exactly; the first matching pair wins, and a missing block or name
    // gives nullptr.
    if (block != table.block) continue;
    for (size_t i = 0; i < table.count; ++i) {
      if (name == table.strings[i].name) return table.strings[i].value;
    }
  }
  return nullptr;
}

void OverrideVersionResourceForTesting(const VersionResource* res) {
  g_override.store(res);
  g_overridden.store(true);
}

void RestoreVersionResource() { g_overridden.store(false); }

}  // namespace kxls
