/*
 * Checks the project registry readers against a fresh temporary registry: system-key strings and
 * numbers, edition prefixes in identifiers, per-edition project keys, the NoRegistration override,
 * the database path and the install directory. Each test first writes values under the local
 * machine hive through reg_, then calls a reader and checks both its returned count and its output
 * string. Counts are in UTF-16 units with the terminator included. An output still holding "old"
 * shows that the reader opened no key and wrote nothing.
 */
#include "product/project_registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "kx/registry.h"
#include "kx/utf.h"
#include "testing/temp_registry.h"

namespace kxcfg {
namespace {

using kx::reg::Hive;
using kx::reg::Value;
using kx::reg::ValueType;

// Key of the standard edition's projects, read for an identifier without a prefix or with a
// Standard:703: prefix.
const std::string kProjects = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Projects";
// Key of the enterprise edition's projects, read only for identifiers prefixed Enterprise:703: in
// any case.
const std::string kEnterpriseProjects =
    "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Enterprise\\Projects";

// Stores any type with any bytes, so tests can build data that Value::String and Value::Dword
// never produce: wrong types, odd lengths, no terminator.
Value Raw(ValueType type, std::vector<uint8_t> bytes) {
  Value v;
  v.type = type;
  v.data = std::move(bytes);
  return v;
}

// Each test gets its own temporary registry; reg_ is declared after temp_ so it is built from a
// path that already exists.
class ProjectRegistryTest : public ::testing::Test {
 protected:
  // A fatal assertion in a void helper returns only from the helper, so a failed write still lets
  // the calling test run on.
  void Set(const std::string& key, const std::string& name, const Value& v) {
    ASSERT_TRUE(reg_.SetValue(Hive::kLocalMachine, key, name, v).ok());
  }
  void SetString(const std::string& key, const std::string& name, const std::string& text) {
    Set(key, name, Value::String(text));
  }

  kxtest::TempRegistry temp_;
  kx::reg::Registry reg_{temp_.path()};
};

// The result is the value's full length in units plus the terminator, even when out is cut to size
// - 1 units; anything but a well-formed string gives "dflt", which counts 4. For example, "abcdef"
// with size 4 reports 7 and leaves "abc".
TEST_F(ProjectRegistryTest, SystemValueAcceptsOnlyWellFormedStrings) {
  const std::string text300(300, 'x');
  const struct {
    const char* label;
    Value stored;
    size_t size;
    size_t result;
    std::u16string out;
  } cases[] = {
      {"string", Value::String("Plant1"), 260, 7, u"Plant1"},
      {"expandable, not expanded", Value::String("$HOME/x", ValueType::kExpandSz), 260, 8,
       u"$HOME/x"},
      {"units after the terminator are counted",
       Raw(ValueType::kSz, {'a', 0, 0, 0, 'b', 0, 0, 0}), 260, 4, u"a"},
      {"cut to size - 1, full length reported", Value::String("abcdef"), 4, 7, u"abc"},
      {"cut to the 260 buffer", Value::String(text300), 260, 301,
       std::u16string(259, u'x')},
      {"number", Value::Dword(7), 260, 4, u"dflt"},
      {"binary", Raw(ValueType::kBinary, {'a', 0, 0, 0}), 260, 4, u"dflt"},
      {"odd length", Raw(ValueType::kSz, {'a', 0, 0}), 260, 4, u"dflt"},
      {"no terminator", Raw(ValueType::kSz, {'a', 0, 'b', 0}), 260, 4, u"dflt"},
      {"empty data", Raw(ValueType::kSz, {}), 260, 4, u"dflt"},
      {"default cut too", Raw(ValueType::kSz, {}), 3, 2, u"df"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Set(kSystemKey, "Actual Project", c.stored);
    std::u16string out = u"old";
    // out starts as "old", so a reader that writes nothing would show it.
    EXPECT_EQ(ReadSystemValue(u"", u"Actual Project", u"dflt", &out, c.size), c.result);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(ProjectRegistryTest, SystemValueMissingValueKeyOrFile) {
  std::u16string out = u"old";
  // No key: out untouched.
  EXPECT_EQ(ReadSystemValue(u"", u"Actual Project", u"dflt", &out), 0u);
  EXPECT_EQ(out, u"old");
  // Key, but no such value: the default.
  SetString(kSystemKey, "Other", "x");
  EXPECT_EQ(ReadSystemValue(u"", u"Actual Project", u"dflt", &out), 4u);
  EXPECT_EQ(out, u"dflt");
  // A subkey of the system key.
  SetString(std::string(kSystemKey) + "\\Paths", "LogPath", "/var/log/kx");
  // "/var/log/kx" is 11 units, plus the terminator makes 12.
  EXPECT_EQ(ReadSystemValue(u"Paths", u"LogPath", u"", &out), 12u);
  EXPECT_EQ(out, u"/var/log/kx");
  // A missing subkey gives 0 even though the default is empty.
  EXPECT_EQ(ReadSystemValue(u"Nowhere", u"LogPath", u"", &out), 0u);
  // A file that does not parse opens no key.
  std::ofstream(temp_.path()) << "not a registry\n";
  out = u"old";
  EXPECT_EQ(ReadSystemValue(u"", u"Other", u"dflt", &out), 0u);
  EXPECT_EQ(out, u"old");
}

// Only type kDword with exactly four bytes counts; every other case, and the missing key, yields
// the default 99.
TEST_F(ProjectRegistryTest, SystemNumberNeedsFourByteDword) {
  const struct {
    const char* label;
    Value stored;
    uint32_t result;
  } cases[] = {
      {"dword", Value::Dword(0x2a), 0x2a},
      {"three bytes", Raw(ValueType::kDword, {1, 2, 3}), 99},
      {"five bytes", Raw(ValueType::kDword, {1, 0, 0, 0, 0}), 99},
      {"four bytes of binary", Raw(ValueType::kBinary, {1, 0, 0, 0}), 99},
      {"string", Value::String("1"), 99},
  };
  EXPECT_EQ(ReadSystemNumber(u"", u"NoRegistration", 99), 99u);  // no key
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Set(kSystemKey, "NoRegistration", c.stored);
    EXPECT_EQ(ReadSystemNumber(u"", u"NoRegistration", 99), c.result);
  }
}

// Only Enterprise: or Standard: followed by 703: is stripped, in any case; another number or a
// missing final colon keeps the whole identifier as the name.
TEST(ProjectNameTest, EditionPrefixesInAnyCase) {
  const struct {
    std::u16string identifier, name;
  } cases[] = {
      {u"Enterprise:703:Line2", u"Line2"}, {u"enterprise:703:Line2", u"Line2"},
      {u"STANDARD:703:Plant1", u"Plant1"}, {u"Plant1", u"Plant1"},
      {u"Standard:703:", u""},             {u"Enterprise:702:X", u"Enterprise:702:X"},
      {u"Standard:703", u"Standard:703"},  {u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.identifier));
    EXPECT_EQ(ProjectNameOf(c.identifier), c.name);
  }
}

// The prefix chooses the key: Standard:703:Line2 reads the standard Line2, not the enterprise one,
// and Enterprise:702:X is a literal key name under the standard key.
TEST_F(ProjectRegistryTest, ProjectValueFromItsEditionsKey) {
  SetString(kProjects + "\\Plant1", "Path", "/srv/plant1");
  SetString(kProjects + "\\Line2", "Path", "/srv/standard-line2");
  SetString(kEnterpriseProjects + "\\Line2", "Path", "/srv/line2");
  SetString(kProjects + "\\Enterprise:702:X", "Path", "/srv/x");
  const struct {
    std::u16string identifier;
    size_t result;
    std::u16string out;
  } cases[] = {
      {u"Standard:703:Plant1", 12, u"/srv/plant1"},
      {u"standard:703:Plant1", 12, u"/srv/plant1"},
      {u"Plant1", 12, u"/srv/plant1"},
      {u"Enterprise:703:Line2", 11, u"/srv/line2"},
      {u"ENTERPRISE:703:Line2", 11, u"/srv/line2"},
      {u"Standard:703:Line2", 20, u"/srv/standard-line2"},
      {u"Enterprise:702:X", 7, u"/srv/x"},
      {u"Enterprise:703:Plant1", 0, u"old"},  // no such key: untouched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.identifier));
    std::u16string out = u"old";
    EXPECT_EQ(ReadProjectValue(c.identifier, u"Path", u"dflt", &out), c.result);
    EXPECT_EQ(out, c.out);
  }
  std::u16string out;
  // The key exists but the value does not, so the default is returned with its count.
  EXPECT_EQ(ReadProjectValue(u"Plant1", u"DataPath", u"dflt", &out), 4u);
  EXPECT_EQ(out, u"dflt");
}

TEST_F(ProjectRegistryTest, NoRegistrationReadsTheSystemKeyFirst) {
  SetString(kProjects + "\\Plant1", "Path", "/srv/plant1");
  SetString(kProjects + "\\Plant1", "DataPath", "/srv/plant1/data");
  SetString(kSystemKey, "Path", "/opt/single");
  std::u16string out;
  // Zero: the system key's value is ignored.
  Set(kSystemKey, "NoRegistration", Value::Dword(0));
  EXPECT_EQ(ReadProjectValue(u"Plant1", u"Path", u"", &out), 12u);
  EXPECT_EQ(out, u"/srv/plant1");
  // Nonzero: the system key wins where it has the value...
  Set(kSystemKey, "NoRegistration", Value::Dword(1));
  EXPECT_EQ(ReadProjectValue(u"Plant1", u"Path", u"", &out), 12u);
  EXPECT_EQ(out, u"/opt/single");
  // ... and the project key is read where it has not.
  EXPECT_EQ(ReadProjectValue(u"Plant1", u"DataPath", u"", &out), 17u);
  EXPECT_EQ(out, u"/srv/plant1/data");
  // An empty value there is still a value: its terminator counts.
  SetString(kSystemKey, "Path", "");
  EXPECT_EQ(ReadProjectValue(u"Plant1", u"Path", u"", &out), 1u);
  EXPECT_EQ(out, u"");
  // A malformed one is not.
  ASSERT_TRUE(reg_.SetValue(Hive::kLocalMachine, kSystemKey, "Path",
                            Raw(ValueType::kSz, {'/', 0})).ok());
  EXPECT_EQ(ReadProjectValue(u"Plant1", u"Path", u"", &out), 12u);
  EXPECT_EQ(out, u"/srv/plant1");
}

// The path is Path, a separator added only where Path lacks a trailing one, the project name and
// ".KX7". An empty, malformed or missing Path returns false and clears out.
TEST_F(ProjectRegistryTest, DatabasePathAndInstallDir) {
  SetString(kProjects + "\\Plant1", "Path", "/srv/plant1");
  SetString(kProjects + "\\Plant2", "Path", "/srv/plant2/");
  SetString(kProjects + "\\Root", "Path", "/");
  SetString(kProjects + "\\Empty", "Path", "");
  Set(kProjects + "\\Broken", "Path", Raw(ValueType::kSz, {'/', 0}));
  SetString(kEnterpriseProjects + "\\Line2", "Path", "/srv/line2");
  const struct {
    std::u16string identifier;
    std::u16string path;  // empty: false
  } cases[] = {
      {u"Standard:703:Plant1", u"/srv/plant1/Plant1.KX7"},
      {u"Plant2", u"/srv/plant2/Plant2.KX7"},
      {u"Root", u"/Root.KX7"},
      {u"enterprise:703:Line2", u"/srv/line2/Line2.KX7"},
      {u"Empty", u""},
      {u"Broken", u""},
      {u"Missing", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.identifier));
    std::u16string out = u"old";
    EXPECT_EQ(GetProjectDatabasePath(c.identifier, &out), !c.path.empty());
    EXPECT_EQ(out, c.path);
  }

  std::u16string dir = u"old";
  // Unlike ReadSystemValue, a missing key still clears the output.
  EXPECT_EQ(GetInstallDir(&dir), 0u);
  EXPECT_EQ(dir, u"");
  SetString(kInstallKey, "Path", "/opt/kestrix");
  EXPECT_EQ(GetInstallDir(&dir), 13u);
  EXPECT_EQ(dir, u"/opt/kestrix");
  // A DWORD Path is not a string, so the result is 0 and an empty directory.
  Set(kInstallKey, "Path", Value::Dword(1));
  dir = u"old";
  EXPECT_EQ(GetInstallDir(&dir), 0u);
  EXPECT_EQ(dir, u"");
}

}  // namespace
}  // namespace kxcfg
