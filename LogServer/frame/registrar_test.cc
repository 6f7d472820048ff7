/*
 * Runs the module's own registrar script, converted from UTF-16, and small broken scripts against
 * a fresh kx::reg::Tree per run, then reads keys and values back to check what was written,
 * replaced or left.
 */
#include "frame/registrar.h"

#include <gtest/gtest.h>

#include "kx/utf.h"
#include "resources/resources.h"

namespace kxls {
namespace {

using kx::reg::Hive;

// MODULE holds a quote, so the path only comes back whole if substitution doubles it inside the
// script's quoted string.
const Replacements kValues = {{"NAME", " Kestrix7 LogServer"},
                              {"PROGID", "Kestrix7.LogServer.LogInterface"},
                              {"CLSID", "355C02D7-E703-4aeb-82E9-E9EFFE9140FA"},
                              {"VERSION", "3"},
                              {"SUBVERSION", "0"},
                              {"TYPELIB", "FE2355F7-E703-4ab8-BC51-690AB97CBDE3"},
                              {"MODULE", "/opt/kx/it's here/KXLogServer.so"}};

// Returns markers instead of failing so a missing key and a missing or non-string value read
// differently in the failure message.
std::string Str(const kx::reg::Tree& tree, const std::string& key, const std::string& name = "") {
  const kx::reg::Key* k = tree.FindKey(Hive::kClassesRoot, key);
  if (!k) return "<no key>";
  const kx::reg::Value* v = k->FindValue(name);
  std::string s;
  if (!v || !v->GetString(&s)) return "<no value>";
  return s;
}

std::string Script() { return kx::Utf16ToUtf8(RegistrarScript()); }

TEST(Registrar, ModuleScriptWritesTheClassAndBothProgIds) {
  kx::reg::Tree tree;
  ASSERT_TRUE(RunRegistrarScript(Script(), kValues, true, &tree).ok());
  const std::string clsid = "CLSID\\{355C02D7-E703-4aeb-82E9-E9EFFE9140FA}";
  struct Case {
    std::string key, name, value;
  };
  // The expected values imply how the script joins replacements: NAME followed by V, VERSION, a
  // dot and SUBVERSION gives ' Kestrix7 LogServer V3.0', and CLSID gets braces.
  const Case cases[] = {
      {"Kestrix7.LogServer.LogInterface.3", "", " Kestrix7 LogServer V3.0"},
      {"Kestrix7.LogServer.LogInterface.3\\CLSID", "", "{355C02D7-E703-4aeb-82E9-E9EFFE9140FA}"},
      {"Kestrix7.LogServer.LogInterface", "", " Kestrix7 LogServer"},
      {"Kestrix7.LogServer.LogInterface\\CLSID", "", "{355C02D7-E703-4aeb-82E9-E9EFFE9140FA}"},
      {"Kestrix7.LogServer.LogInterface\\CurVer", "", "Kestrix7.LogServer.LogInterface.3"},
      {clsid, "", " Kestrix7 LogServer V3.0"},
      {clsid + "\\ProgID", "", "Kestrix7.LogServer.LogInterface.3"},
      {clsid + "\\VersionIndependentProgID", "", "Kestrix7.LogServer.LogInterface"},
      {clsid + "\\InprocServer32", "", "/opt/kx/it's here/KXLogServer.so"},
      {clsid + "\\InprocServer32", "ThreadingModel", "Free"},
      {clsid + "\\TypeLib", "", "{FE2355F7-E703-4ab8-BC51-690AB97CBDE3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " / " + c.name);
    EXPECT_EQ(Str(tree, c.key, c.name), c.value);
  }
  // Programmable must exist and be empty.
  const kx::reg::Key* programmable = tree.FindKey(Hive::kClassesRoot, clsid + "\\Programmable");
  ASSERT_NE(programmable, nullptr);
  EXPECT_TRUE(programmable->Empty());
}

TEST(Registrar, RegisteringTwiceReplacesTheClassKeyAsAWhole) {
  kx::reg::Tree tree;
  ASSERT_TRUE(RunRegistrarScript(Script(), kValues, true, &tree).ok());
  const std::string clsid = "CLSID\\{355C02D7-E703-4aeb-82E9-E9EFFE9140FA}";
  // A key the script never writes; the second run must remove it, which only a removal of the
  // class key before recreating it achieves.
  tree.CreateKey(Hive::kClassesRoot, clsid + "\\Stale");
  ASSERT_TRUE(RunRegistrarScript(Script(), kValues, true, &tree).ok());
  EXPECT_EQ(tree.FindKey(Hive::kClassesRoot, clsid + "\\Stale"), nullptr);
  EXPECT_EQ(tree.FindKey(Hive::kClassesRoot, "CLSID")->SubkeyNames().size(), 1u);
  // Five subkeys: ProgID, VersionIndependentProgID, InprocServer32, TypeLib and Programmable.
  EXPECT_EQ(tree.FindKey(Hive::kClassesRoot, clsid)->SubkeyNames().size(), 5u);
}

TEST(Registrar, UnregisteringKeepsTheNoRemoveParentAndOtherClasses) {
  kx::reg::Tree tree;
  // A foreign class registered beforehand must survive, as must the CLSID parent, while the
  // server's own keys go.
  tree.CreateKey(Hive::kClassesRoot, "CLSID\\{00000000-0000-0000-0000-000000000001}");
  ASSERT_TRUE(RunRegistrarScript(Script(), kValues, true, &tree).ok());
  ASSERT_TRUE(RunRegistrarScript(Script(), kValues, false, &tree).ok());
  EXPECT_EQ(tree.FindKey(Hive::kClassesRoot, "Kestrix7.LogServer.LogInterface.3"), nullptr);
  EXPECT_EQ(tree.FindKey(Hive::kClassesRoot, "Kestrix7.LogServer.LogInterface"), nullptr);
  EXPECT_EQ(tree.FindKey(Hive::kClassesRoot, "CLSID\\{355C02D7-E703-4aeb-82E9-E9EFFE9140FA}"),
            nullptr);
  ASSERT_NE(tree.FindKey(Hive::kClassesRoot, "CLSID"), nullptr);
  EXPECT_NE(tree.FindKey(Hive::kClassesRoot, "CLSID\\{00000000-0000-0000-0000-000000000001}"),
            nullptr);
}

TEST(Registrar, MalformedScriptsFailWithTheirLineAndChangeNothing) {
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"HKXX\n{\n}\n", "line 1: unknown hive"},
      {"HKCR\n{\n  Key = s 'unterminated\n}\n", "unterminated quoted string"},
      {"HKCR\n{\n  Key = q 'x'\n}\n", "line 3: unknown value type"},
      {"HKCR\n{\n  Key = d 'twelve'\n}\n", "bad number"},
      {"HKCR\n{\n  Key\n", "missing '}'"},
      {"HKCR\n{\n  Key = s '%UNKNOWN%'\n}\n", "no value for %UNKNOWN%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    kx::reg::Tree tree;
    kx::Status s = RunRegistrarScript(c.script, kValues, true, &tree);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.message().find(c.message), std::string::npos) << s.message();
    // An empty root shows parsing failed before any key was written.
    EXPECT_TRUE(tree.Root(Hive::kClassesRoot)->Empty());
  }
}

}  // namespace
}  // namespace kxls
