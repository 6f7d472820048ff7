/*
 * Tests path expansion against a temporary registry file and a fake environment installed through
 * kx::Env::SetForTesting. Each PathExpansionTest writes project Plant1 with Path /srv/proj/ and
 * DataPath <PROJECTDIR>/Data, so <DATADIR> normally gives /srv/proj/Data. Table-driven cases cover
 * abbreviations and letter case of the macros, overrides and fallbacks of the machine directories,
 * user-dirs.dirs and Windows folder values, the project and data directory rules, the fit check
 * against size, and placeholder replacement cut at the buffer. The fixture's destructor restores
 * the previous Env, and tests that install another one reinstall env_ afterwards.
 */
#include "product/path_expansion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "kx/env.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "product/project_registry.h"
#include "testing/temp_registry.h"

namespace kxcfg {
namespace {

using kx::reg::Hive;
using Vars = std::vector<std::pair<std::string, std::string>>;

// kProject resolves to this key, since the Standard prefix maps to the plain Projects tree.
const std::string kPlant1 = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Projects\\Plant1";
const std::string kWindowsKey = "Software\\Microsoft\\Windows\\CurrentVersion";
const std::u16string kProject = u"Standard:703:Plant1";

// The variables the macros read; every test starts with all of them unset
// but HOME and TMPDIR, whatever the machine's environment holds.
class FakeEnv : public kx::EnvWrapper {
 public:
  // Wraps the default Env, so anything not overridden here, such as file access, still reaches it.
  FakeEnv() : kx::EnvWrapper(kx::Env::Default()) {
    for (const char* name :
         {"KX_WINDIR", "KX_WINSYSDIR", "XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME",
          "XDG_DATA_HOME", "KX_COMMON_DOCUMENTS_DIR", "KX_COMMON_APPDATA_DIR"}) {
      // Set to empty rather than left out, so a lookup never reaches the real environment; the
      // code under test treats an empty value as unset.
      vars_[name] = "";
    }
    vars_["HOME"] = "/home/op";
    // A TMPDIR different from the /tmp fallback shows which branch was taken.
    vars_["TMPDIR"] = "/var/tmp";
  }
  std::string GetEnvVar(const std::string& name) override {
    auto it = vars_.find(name);
    // Names absent from the map come from the wrapped Env.
    return it != vars_.end() ? it->second : target()->GetEnvVar(name);
  }
  void Set(const Vars& vars) {
    // Overwrites or adds entries; nothing is ever removed, so an empty value stands for unset.
    for (const auto& [name, value] : vars) vars_[name] = value;
  }
  // Longer than the 15 characters of a NetBIOS name, as Linux host names may be.
  std::string HostName() override { return "historian-line7.east.plant"; }

 private:
  std::map<std::string, std::string> vars_;
};

// Must equal what FakeEnv::HostName returns.
std::u16string Host() { return u"historian-line7.east.plant"; }

class PathExpansionTest : public ::testing::Test {
 protected:
  PathExpansionTest() {
    // Installed for the whole test; the destructor puts the previous Env back so later tests do
    // not see the fake.
    previous_ = kx::Env::SetForTesting(&env_);
    SetString(kPlant1, "Path", "/srv/proj/");
    // The data path itself starts with a macro, so <DATADIR> runs a nested expansion to
    // /srv/proj/Data, with the trailing slash of Path dropped.
    SetString(kPlant1, "DataPath", "<PROJECTDIR>/Data");
  }
  ~PathExpansionTest() override { kx::Env::SetForTesting(previous_); }

  void SetString(const std::string& key, const std::string& name, const std::string& text) {
    // An ASSERT in a helper returns only from the helper, so the calling test goes on after a
    // failed write.
    ASSERT_TRUE(reg_.SetString(Hive::kLocalMachine, key, name, text).ok());
  }
  // Takes s by value and returns the expanded copy; version and customer stay null unless a case
  // passes them.
  static std::u16string Expand(std::u16string s, size_t size = 260,
                               const std::u16string* version = nullptr,
                               const std::u16string* customer = nullptr) {
    ExpandPathMacros(kProject, version, customer, &s, size);
    return s;
  }

  kxtest::TempRegistry temp_;
  // temp_ is declared before reg_, so its path is available when reg_ is initialized.
  kx::reg::Registry reg_{temp_.path()};
  FakeEnv env_;
  kx::Env* previous_ = nullptr;
};

// Each case traces one rule. <DATA> is a prefix of DATADIR. <DATADIRX> fails because it is longer
// than every name. <> matches WINDIR, the first row. A macro must open the string and needs a
// closing '>'. Only a tail that starts with a backslash has its backslashes turned into slashes,
// so <TEMPDIR>a\b keeps its own. A second macro later in the string stays as written.
TEST_F(PathExpansionTest, DirectoryMacrosOnThisSystem) {
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"<DATADIR>\\Logs", u"/srv/proj/Data/Logs"},
      {u"<DATADIR>\\Logs\\Day", u"/srv/proj/Data/Logs/Day"},
      {u"<datadir>/Logs", u"/srv/proj/Data/Logs"},
      {u"<DATA>", u"/srv/proj/Data"},
      {u"<PROJ>/x", u"/srv/proj/x"},
      {u"<PROJECTDIR>", u"/srv/proj"},
      {u"<DATADIRX>/Logs", u"<DATADIRX>/Logs"},
      {u"<DATADIR", u"<DATADIR"},
      {u"Logs/<DATADIR>", u"Logs/<DATADIR>"},
      {u" <DATADIR>", u" <DATADIR>"},
      {u"<>/x", u"/etc/x"},
      {u"<W>", u"/etc"},
      {u"<WINS>", u"/usr/lib"},
      {u"<KESTRIXDIR>\\bin", u"/bin"},  // not installed: the macro goes
      {u"<TEMPDIR>\\x", u"/var/tmp/x"},
      {u"<TEMPDIR>a\\b", u"/var/tmpa\\b"},
      {u"<PROGRAMFILESDIR>/kx", u"/opt/kx"},
      {u"<COMMON>/kx", u"/usr/share/kx"},
      {u"<COMMONDOC>", u"/srv"},
      {u"<COMMONAPP>/kx", u"/var/lib/kx"},
      {u"<DESKTOPDIR>", u"/home/op/Desktop"},
      {u"<MYDOCUMENTSDIR>", u"/home/op/Documents"},
      {u"<APPLICATIONDATADIR>", u"/home/op/.config"},
      {u"<LOCAL>/kx", u"/home/op/.local/share/kx"},
      {u"<TEMPDIR>/<DATADIR>", u"/var/tmp/<DATADIR>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.in));
    EXPECT_EQ(Expand(c.in), c.out);
  }
}

// The no-home cases show leavesString: the user and XDG directories cannot be formed, so the
// string stays as written, while an absolute XDG_CONFIG_HOME needs no HOME.
TEST_F(PathExpansionTest, OverridesAndUndeterminedDirectories) {
  const struct {
    const char* label;
    Vars vars;
    std::u16string in, out;
  } cases[] = {
      {"windows dirs", {{"KX_WINDIR", "/opt/win/"}, {"KX_WINSYSDIR", "/opt/sys"}},
       u"<WINDIR>/a", u"/opt/win/a"},
      {"system dir", {{"KX_WINSYSDIR", "/opt/sys"}}, u"<WINSYSDIR>", u"/opt/sys"},
      {"no TMPDIR", {{"TMPDIR", ""}}, u"<TEMPDIR>/x", u"/tmp/x"},
      {"XDG desktop", {{"XDG_DESKTOP_DIR", "/d/desk"}}, u"<DESKTOPDIR>", u"/d/desk"},
      {"XDG documents", {{"XDG_DOCUMENTS_DIR", "/d/docs"}}, u"<MYDOC>", u"/d/docs"},
      {"XDG config", {{"XDG_CONFIG_HOME", "/c"}}, u"<APPLICATIONDATADIR>/kx", u"/c/kx"},
      {"relative XDG ignored", {{"XDG_DATA_HOME", "rel"}}, u"<LOCAL>", u"/home/op/.local/share"},
      {"XDG data", {{"XDG_DATA_HOME", "/d/data"}}, u"<LOCAL>", u"/d/data"},
      {"shared documents", {{"KX_COMMON_DOCUMENTS_DIR", "/d/pub"}}, u"<COMMONDOC>", u"/d/pub"},
      {"shared app data", {{"KX_COMMON_APPDATA_DIR", "/d/all"}}, u"<COMMONAPP>", u"/d/all"},
      {"no home: desktop stays", {{"HOME", ""}}, u"<DESKTOPDIR>/x", u"<DESKTOPDIR>/x"},
      {"no home: documents stay", {{"HOME", ""}}, u"<MYDOCUMENTSDIR>", u"<MYDOCUMENTSDIR>"},
      {"no home: app data stays", {{"HOME", ""}}, u"<APPLICATIONDATADIR>",
       u"<APPLICATIONDATADIR>"},
      {"no home: local stays", {{"HOME", ""}}, u"<LOCAL>", u"<LOCAL>"},
      {"no home, but the variable", {{"HOME", ""}, {"XDG_CONFIG_HOME", "/c"}},
       u"<APPLICATIONDATADIR>", u"/c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh FakeEnv per case starts from the fixture defaults, so no override leaks into the
    // next case.
    FakeEnv env;
    env.Set(c.vars);
    kx::Env::SetForTesting(&env);
    EXPECT_EQ(Expand(c.in), c.out);
    // Reinstalled before env goes out of scope, so the installed Env never points at a destroyed
    // object.
    kx::Env::SetForTesting(&env_);
  }
}

TEST_F(PathExpansionTest, UserDirsFileAndWindowsFolderValues) {
  const std::string config = temp_.dir() + "/config";
  ASSERT_TRUE(kx::Env::Default()->CreateDirectories(config).ok());
  std::ofstream(config + "/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                               "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                               "XDG_DOCUMENTS_DIR=\"/data/Dokumente\"\n";
  // XDG_CONFIG_HOME points at the directory holding the written user-dirs.dirs.
  env_.Set({{"XDG_CONFIG_HOME", config}});
  EXPECT_EQ(Expand(u"<DESKTOPDIR>/a"), u"/home/op/Schreibtisch/a");
  EXPECT_EQ(Expand(u"<MYDOCUMENTSDIR>"), u"/data/Dokumente");
  // An absolute XDG_DESKTOP_DIR is checked before the file is read, so it overrides the
  // Schreibtisch line.
  env_.Set({{"XDG_DESKTOP_DIR", "/d/desk"}});
  EXPECT_EQ(Expand(u"<DESKTOPDIR>/a"), u"/d/desk/a");

  // Values of the Windows version key take precedence over /opt and /usr/share.
  SetString(kWindowsKey, "ProgramFilesDir", "/opt/programs");
  SetString(kWindowsKey, "CommonFilesDir", "/opt/common");
  EXPECT_EQ(Expand(u"<PROGRAMFILESDIR>/kx"), u"/opt/programs/kx");
  EXPECT_EQ(Expand(u"<COMMONFILESDIR>/kx"), u"/opt/common/kx");
  // Once set, CommonFilesDir (x86) is preferred over CommonFilesDir.
  SetString(kWindowsKey, "CommonFilesDir (x86)", "/opt/common32");
  EXPECT_EQ(Expand(u"<COMMONFILESDIR>/kx"), u"/opt/common32/kx");

  // The installation Path ends in a slash, which expansion drops before appending /bin.
  SetString("SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0", "Path", "/opt/kestrix/");
  EXPECT_EQ(Expand(u"<KESTRIXDIR>/bin"), u"/opt/kestrix/bin");
}

TEST_F(PathExpansionTest, ProjectDirectories) {
  // A data path that names the data directory itself ends at the project
  // directory instead of recursing.
  SetString(kPlant1, "DataPath", "<DATADIR>\\D");
  // The inner <DATADIR> expands with inDataPath set and falls back to /srv/proj. The leading
  // backslash of \D becomes a slash, and /Logs follows.
  EXPECT_EQ(Expand(u"<DATADIR>/Logs"), u"/srv/proj/D/Logs");
  // No data path: the project directory; placeholders in it are expanded.
  SetString(kPlant1, "DataPath", "");
  EXPECT_EQ(Expand(u"<DATADIR>/Logs"), u"/srv/proj/Logs");
  SetString(kPlant1, "DataPath", "/data/<PROJECTNAME>");
  // Placeholders inside the data path are replaced during its nested expansion: <PROJECTNAME>
  // gives Plant1.
  EXPECT_EQ(Expand(u"<DATADIR>"), u"/data/Plant1");
  // With "NoRegistration" the system key's Path wins where present.
  const std::string system = kSystemKey;
  ASSERT_TRUE(reg_.SetValue(Hive::kLocalMachine, system, "NoRegistration",
                            kx::reg::Value::Dword(1)).ok());
  // NoRegistration alone changes nothing while the system key has no Path, because the lookup
  // falls through to the project key.
  EXPECT_EQ(Expand(u"<PROJECTDIR>"), u"/srv/proj");
  SetString(system, "Path", "/single");
  EXPECT_EQ(Expand(u"<PROJECTDIR>/x"), u"/single/x");
  // An unknown project: the macro goes.
  ASSERT_TRUE(reg_.SetValue(Hive::kLocalMachine, system, "NoRegistration",
                            kx::reg::Value::Dword(0)).ok());
  std::u16string s = u"<PROJECTDIR>\\x";
  // An unregistered project gives an empty project directory, so the macro is replaced by nothing
  // and the backslash tail becomes /x.
  ExpandPathMacros(u"Standard:703:Unknown", nullptr, nullptr, &s, 260);
  EXPECT_EQ(s, u"/x");
}

TEST_F(PathExpansionTest, MacroResultMustFit) {
  // "/srv/proj/Data" (14) + "/Logs" (5) = 19 units, which need a size of 20.
  EXPECT_EQ(Expand(u"<DATADIR>\\Logs", 20), u"/srv/proj/Data/Logs");
  // At size 19 the 19 expanded units would leave no room for the terminator, so the string stays
  // unexpanded rather than cut.
  EXPECT_EQ(Expand(u"<DATADIR>\\Logs", 19), u"<DATADIR>\\Logs");
  EXPECT_EQ(Expand(u"<DATA>", 15), u"/srv/proj/Data");
  EXPECT_EQ(Expand(u"<DATA>", 14), u"<DATA>");
}

// Placeholders match in any ASCII case and are applied after the directory macro; a null version
// or customer leaves its placeholder as written, while an empty one removes it.
TEST_F(PathExpansionTest, Placeholders) {
  const std::u16string version = u"2.1", empty;
  const struct {
    const char* label;
    std::u16string in;
    const std::u16string* version;
    const std::u16string* customer;
    std::u16string out;
  } cases[] = {
      {"computer", u"Logs_<computername>", nullptr, nullptr, u"Logs_" + Host()},
      {"project and runtime", u"<PROJECTNAME>-<RuntimeVersion>", nullptr, nullptr,
       u"Plant1-7.3"},
      {"null values stay", u"<PROJECTVERSION>/<CUSTOMERNAME>", nullptr, nullptr,
       u"<PROJECTVERSION>/<CUSTOMERNAME>"},
      {"empty customer removes", u"a<CUSTOMERNAME>b", nullptr, &empty, u"ab"},
      {"version", u"v<PROJECTVERSION>", &version, nullptr, u"v2.1"},
      {"after a macro", u"<TEMPDIR>/<PROJECTNAME>", nullptr, nullptr, u"/var/tmp/Plant1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Expand(c.in, 260, c.version, c.customer), c.out);
  }
}

// Worked cuts: at size 5 the limit is 4 units, so "<X>abcdef" is first cut to "<X>a" and rebuilt
// as "1a", and in "abc<X>" the cut leaves "abc<" with no token to find. A size of 1000 counts as
// 260, so 250 units plus 9 units of the value fill the 259 allowed.
TEST(ReplacePlaceholderTest, EveryOccurrenceCutAtTheBuffer) {
  const std::u16string a250(250, u'a');
  const struct {
    const char* label;
    std::u16string in, token, value;
    size_t size;
    std::u16string out;
  } cases[] = {
      {"all, any case", u"a<X>b<x>c", u"<X>", u"12", 260, u"a12b12c"},
      {"empty value", u"x<X>y", u"<X>", u"", 260, u"xy"},
      {"value not searched again", u"<X>", u"<X>", u"<X><X>", 260, u"<X><X>"},
      {"no occurrence: untouched even if long", u"abcdefgh", u"<X>", u"1", 4, u"abcdefgh"},
      {"cut to size - 1", u"ab<X>cd", u"<X>", u"123456", 6, u"ab123"},
      {"rebuilt from the cut copy", u"<X>abcdef", u"<X>", u"1", 5, u"1a"},
      {"token beyond the cut not found", u"abc<X>", u"<X>", u"1", 5, u"abc<X>"},
      {"size above 260 counts as 260", a250 + u"<X>", u"<X>", u"0123456789ab", 1000,
       a250 + u"012345678"},
      {"empty token", u"abc", u"", u"1", 260, u"abc"},
      {"size 0", u"<X>", u"<X>", u"1", 0, u"<X>"},
      {"size 1", u"<X>", u"<X>", u"1", 1, u"<X>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::u16string s = c.in;
    ReplacePlaceholder(&s, c.token, c.value, c.size);
    EXPECT_EQ(s, c.out);
  }
}

TEST_F(PathExpansionTest, ComputerNameIsTheWholeHostName) {
  EXPECT_EQ(ComputerName(), Host());
  // In a placeholder it is cut only by the room of the result.
  EXPECT_EQ(Expand(u"Logs_<COMPUTERNAME>", 21), u"Logs_historian-line7");
}

}  // namespace
}  // namespace kxcfg
