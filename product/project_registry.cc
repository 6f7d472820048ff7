/*
 * Reads the product's string and number values from the HKEY_LOCAL_MACHINE part of a kx::reg
 * registry file, giving the results the platform's registry calls would give. Each read loads the
 * whole tree anew, finds the key and decodes the value. ReadMachineString is the common string
 * path, which the system and project reads call with a key name they compute. Project reads first
 * check the system key's NoRegistration number, then the key under Projects chosen by the
 * identifier's edition prefix. Overloads without a Registry argument pass a default-constructed
 * one.
 */
#include "product/project_registry.h"

#include <string_view>

#include "kx/utf.h"

namespace kxcfg {
namespace {

using kx::reg::Hive;
using kx::reg::ValueType;

constexpr const char* kVersionKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3";
constexpr const char* kEnterpriseKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Enterprise";
constexpr std::u16string_view kEnterprisePrefix = u"Enterprise:703:";
constexpr std::u16string_view kStandardPrefix = u"Standard:703:";


// Both sides are upper-cased, so "standard:703:" matches too.
bool HasPrefix(const std::u16string& s, std::u16string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (kx::UpperAscii(s[i]) != kx::UpperAscii(prefix[i])) return false;
  }
  return true;
}

// Keeps at most size - 1 units, room for the terminator of a size-unit buffer; size 0 or 1 gives
// an empty string.
void Assign(std::u16string_view text, size_t size, std::u16string* out) {
  out->assign(text.substr(0, size > 0 ? size - 1 : 0));
}

// The text of a stored string value, taken as the platform's registry would
// hand it over: only REG_SZ / REG_EXPAND_SZ (not expanded), whole code units,
// and a terminating zero somewhere in the data. *reported is the number of
// units the registry would report, terminator included.
bool DecodeString(const kx::reg::Value& v, std::u16string* text, size_t* reported) {
  if (v.type != ValueType::kSz && v.type != ValueType::kExpandSz) return false;
  if (v.data.size() % 2 != 0) return false;
  std::u16string units;
  for (size_t i = 0; i < v.data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
    if (c == 0) {
      *text = std::move(units);
      *reported = v.data.size() / 2;
      return true;
    }
    units.push_back(c);
  }
  // No zero unit anywhere: unreadable, and the caller falls back to the default.
  return false;
}

// An empty subkey names the system key itself; otherwise one backslash joins them.
std::string SystemKeyOf(const std::u16string& subkey) {
  std::string key = kSystemKey;
  if (!subkey.empty()) key += "\\" + kx::Utf16ToUtf8(subkey);
  return key;
}

// def whenever the file, key or value cannot be read, or GetDword rejects the value.
uint32_t ReadSystemNumber(const kx::reg::Registry& registry, const std::u16string& subkey,
                          const std::u16string& name, uint32_t def) {
  kx::reg::Tree tree;
  if (!registry.Load(&tree).ok()) return def;
  const kx::reg::Key* key = tree.FindKey(Hive::kLocalMachine, SystemKeyOf(subkey));
  if (key == nullptr) return def;
  const kx::reg::Value* v = key->FindValue(kx::Utf16ToUtf8(name));
  uint32_t n = 0;
  return v != nullptr && v->GetDword(&n) ? n : def;
}

size_t ReadProjectValueIn(const kx::reg::Registry& registry, const std::u16string& project,
                        const std::u16string& name, const std::u16string& def,
                        std::u16string* out, size_t size) {
  // A machine without per-project registration keeps the values in the
  // system key itself; an empty one there falls through to the project key.
  if (ReadSystemNumber(registry, u"", u"NoRegistration", 0) != 0) {
    // The empty default makes a missing or unreadable value return 0, as a missing key does; the
    // project key then decides.
    size_t n = ReadSystemValue(registry, u"", name, u"", out, size);
    if (n != 0) return n;
  }
  std::string key;
  // The edition prefix picks the tree: Enterprise:703:Plant1 reads the Enterprise\Projects\Plant1
  // key, while Standard:703:Plant1 and a bare Plant1 both read Projects\Plant1 of the version key.
  if (HasPrefix(project, kEnterprisePrefix)) {
    key = std::string(kEnterpriseKey) + "\\Projects\\" +
          kx::Utf16ToUtf8(project.substr(kEnterprisePrefix.size()));
  } else if (HasPrefix(project, kStandardPrefix)) {
    key = std::string(kVersionKey) + "\\Projects\\" +
          kx::Utf16ToUtf8(project.substr(kStandardPrefix.size()));
  } else {
    key = std::string(kVersionKey) + "\\Projects\\" + kx::Utf16ToUtf8(project);
  }
  return ReadMachineString(registry, key, name, def, out, size);
}

}  // namespace

size_t ReadMachineString(const kx::reg::Registry& registry, const std::string& key,
                         const std::u16string& name, const std::u16string& def,
                         std::u16string* out, size_t size) {
  kx::reg::Tree tree;
  // A file that does not parse is as good as a key that does not open.
  if (!registry.Load(&tree).ok()) return 0;
  const kx::reg::Key* k = tree.FindKey(Hive::kLocalMachine, key);
  // A missing key leaves *out untouched and returns 0; a missing value instead yields the default
  // below.
  if (k == nullptr) return 0;
  const kx::reg::Value* v = k->FindValue(kx::Utf16ToUtf8(name));
  std::u16string text;
  size_t reported = 0;
  if (v == nullptr || !DecodeString(*v, &text, &reported)) {
    // The default, cut to size - 1, and its cut length, so a default of "" returns 0.
    Assign(def, size, out);
    return out->size();
  }
  Assign(text, size, out);
  // The stored unit count, terminator included and not reduced by the cut: data of 11 units
  // returns 11 even when size 5 leaves 4 units in *out.
  return reported;
}

size_t ReadSystemValue(const kx::reg::Registry& registry, const std::u16string& subkey,
                       const std::u16string& name, const std::u16string& def,
                       std::u16string* out, size_t size) {
  return ReadMachineString(registry, SystemKeyOf(subkey), name, def, out, size);
}

size_t ReadSystemValue(const std::u16string& subkey, const std::u16string& name,
                       const std::u16string& def, std::u16string* out, size_t size) {
  return ReadSystemValue(kx::reg::Registry(), subkey, name, def, out, size);
}

uint32_t ReadSystemNumber(const std::u16string& subkey, const std::u16string& name,
                          uint32_t def) {
  return ReadSystemNumber(kx::reg::Registry(), subkey, name, def);
}

size_t ReadProjectValue(const std::u16string& project, const std::u16string& name,
                        const std::u16string& def, std::u16string* out, size_t size) {
  return ReadProjectValueIn(kx::reg::Registry(), project, name, def, out, size);
}

// At most one prefix is removed: "Standard:703:Plant1" gives Plant1, and an unprefixed name comes
// back whole.
std::u16string ProjectNameOf(const std::u16string& project) {
  if (HasPrefix(project, kEnterprisePrefix)) return project.substr(kEnterprisePrefix.size());
  if (HasPrefix(project, kStandardPrefix)) return project.substr(kStandardPrefix.size());
  return project;
}

bool GetProjectDatabasePath(const kx::reg::Registry& registry, const std::u16string& project,
                            std::u16string* out) {
  out->clear();
  // An empty Path is rejected like a missing one. Otherwise a slash is added only when dir lacks a
  // trailing one, so /srv/proj/ and Plant1 give /srv/proj/Plant1.KX7.
  std::u16string dir;
  if (ReadProjectValueIn(registry, project, u"Path", u"", &dir, kPathCapacity) == 0 ||
      dir.empty()) {
    return false;
  }
  *out = dir + (dir.back() == u'/' ? u"" : u"/") + ProjectNameOf(project) + u".KX7";
  return true;
}

bool GetProjectDatabasePath(const std::u16string& project, std::u16string* out) {
  return GetProjectDatabasePath(kx::reg::Registry(), project, out);
}

size_t GetInstallDir(std::u16string* out, size_t size) {
  size_t n = ReadMachineString(kx::reg::Registry(), kInstallKey, u"Path", u"", out, size);
  // A missing key leaves *out unchanged inside ReadMachineString; clearing here makes every 0
  // result end with an empty string.
  if (n == 0) out->clear();
  return n;
}

}  // namespace kxcfg
