/*
 * Tests for the registry library: Value factories and accessors, case-insensitive Key names, Tree
 * path handling, the text format's round trip and error positions, and the file-backed Registry.
 * ExpectSameKey and ExpectSameTree compare trees by names, order, types and raw bytes, and
 * RichTree builds a tree that reaches every branch of the writer. RegistryFileTest gives each file
 * test its own temporary directory and a registry path two directories below it. The later tests
 * cover the environment-derived default path, failures that must leave the file byte-for-byte
 * unchanged, refused names and writers in several processes.
 */
#include "kx/registry.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kx/env.h"

namespace kx::reg {
namespace {

using Bytes = std::vector<uint8_t>;

// Structural equality, spelling and order included.
void ExpectSameKey(const Key& a, const Key& b, const std::string& where) {
  // where grows with each subkey, so a failure message shows the full path of the key that
  // differs.
  SCOPED_TRACE(where);
  // ASSERT rather than EXPECT: if the name lists differ, the loops below could get a null
  // FindValue or FindSubkey result from b and dereference it.
  ASSERT_EQ(a.ValueNames(), b.ValueNames());
  ASSERT_EQ(a.SubkeyNames(), b.SubkeyNames());
  for (const std::string& name : a.ValueNames()) {
    // Type and raw bytes are compared, not decoded text, so a REG_SZ that lost its terminator or
    // gained one counts as different.
    EXPECT_EQ(a.FindValue(name)->type, b.FindValue(name)->type) << name;
    EXPECT_EQ(a.FindValue(name)->data, b.FindValue(name)->data) << name;
  }
  for (const std::string& name : a.SubkeyNames()) {
    ExpectSameKey(*a.FindSubkey(name), *b.FindSubkey(name), where + "\\" + name);
  }
}

void ExpectSameTree(const Tree& a, const Tree& b) {
  // The same three hives the format file writes. The int cast of the hive only labels the trace.
  for (Hive h : {Hive::kLocalMachine, Hive::kClassesRoot, Hive::kCurrentUser}) {
    ExpectSameKey(*a.Root(h), *b.Root(h), "hive " + std::to_string(static_cast<int>(h)));
  }
}

// Builds a Value with any bytes, bypassing the factories, so tests can hold data the factories
// never produce.
Value Raw(ValueType type, Bytes data) {
  Value v;
  v.type = type;
  v.data = std::move(data);
  return v;
}

TEST(RegistryValue, FactoriesWriteTheStoredBytes) {
  // UTF-8 becomes little-endian UTF-16 with a two-byte terminator: "A" gives 41 00, C3 A9 (U+00E9)
  // gives E9 00, then 00 00. An empty string is just the terminator.
  EXPECT_EQ(Value::String("A\xC3\xA9").data, (Bytes{'A', 0, 0xE9, 0, 0, 0}));
  EXPECT_EQ(Value::String("").data, (Bytes{0, 0}));
  EXPECT_EQ(Value::String("x", ValueType::kExpandSz).type, ValueType::kExpandSz);
  // Stored little-endian: 0x12345678 becomes 78 56 34 12.
  Value d = Value::Dword(0x12345678);
  EXPECT_EQ(d.type, ValueType::kDword);
  EXPECT_EQ(d.data, (Bytes{0x78, 0x56, 0x34, 0x12}));
  uint32_t n = 0;
  ASSERT_TRUE(d.GetDword(&n));
  EXPECT_EQ(n, 0x12345678u);
}

TEST(RegistryValue, OnlyWellFormedValuesAreRead) {
  struct Case {
    const char* what;
    Value value;
    bool ok;
    std::string text;
  };
  // GetString accepts only kSz and kExpandSz with even length and a terminator, and stops at the
  // first zero unit, so "a\0b\0" reads as "a".
  const std::vector<Case> strings = {
      {"sz", Raw(ValueType::kSz, {'h', 0, 'i', 0, 0, 0}), true, "hi"},
      {"expand sz", Raw(ValueType::kExpandSz, {'h', 0, 0, 0}), true, "h"},
      {"stops at the first zero", Raw(ValueType::kSz, {'a', 0, 0, 0, 'b', 0, 0, 0}), true, "a"},
      {"odd length", Raw(ValueType::kSz, {'h', 0, 0, 0, 0}), false, ""},
      {"no terminator", Raw(ValueType::kSz, {'h', 0, 'i', 0}), false, ""},
      {"empty data", Raw(ValueType::kSz, {}), false, ""},
      {"binary type", Raw(ValueType::kBinary, {'h', 0, 0, 0}), false, ""},
      {"dword type", Value::Dword(7), false, ""},
  };
  for (const Case& c : strings) {
    SCOPED_TRACE(c.what);
    // text is seeded but checked only when the read succeeds. What a failed read leaves in it is
    // not tested.
    std::string text = "unchanged";
    EXPECT_EQ(c.value.GetString(&text), c.ok);
    if (c.ok) {
      EXPECT_EQ(text, c.text);
    }
  }
  uint32_t n = 0;
  // GetDword needs type kDword and exactly four bytes: three, five, or four bytes of kBinary all
  // fail.
  EXPECT_FALSE(Raw(ValueType::kDword, {1, 0, 0}).GetDword(&n));
  EXPECT_FALSE(Raw(ValueType::kDword, {1, 0, 0, 0, 0}).GetDword(&n));
  EXPECT_FALSE(Raw(ValueType::kBinary, {1, 0, 0, 0}).GetDword(&n));
}

TEST(RegistryKey, NamesCompareCaseInsensitivelyAndKeepTheirSpelling) {
  Key key;
  key.SetValue("Path", Value::String("a"));
  key.SetValue("", Value::String("default"));
  // A name differing only in case replaces the data but keeps the first spelling, as ValueNames
  // shows below.
  key.SetValue("PATH", Value::String("b"));  // replaces, first spelling stays
  key.CreateSubkey("Zeta");
  key.CreateSubkey("alpha");
  // Creating an existing subkey under another case returns the same Key pointer, not a new key.
  EXPECT_EQ(key.CreateSubkey("ZETA"), key.FindSubkey("zeta"));

  // Names come back in insertion order, not sorted: "Zeta" precedes "alpha". The default value's
  // empty name sits where it was added.
  EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"Path", ""}));
  EXPECT_EQ(key.SubkeyNames(), (std::vector<std::string>{"Zeta", "alpha"}));
  std::string text;
  ASSERT_NE(key.FindValue("pAtH"), nullptr);
  ASSERT_TRUE(key.FindValue("pAtH")->GetString(&text));
  EXPECT_EQ(text, "b");

  // Each delete reports true once, then false once the name is gone.
  EXPECT_TRUE(key.DeleteValue("path"));
  EXPECT_FALSE(key.DeleteValue("path"));
  EXPECT_TRUE(key.DeleteSubkey("ALPHA"));
  EXPECT_FALSE(key.DeleteSubkey("alpha"));
  EXPECT_EQ(key.SubkeyNames(), (std::vector<std::string>{"Zeta"}));
}

TEST(RegistryTree, PathsToleratesStrayBackslashes) {
  Tree tree;
  // Leading, doubled and trailing backslashes are ignored, and missing parents are created along
  // the way.
  Key* k = tree.CreateKey(Hive::kLocalMachine, "\\SOFTWARE\\\\Vendor\\App\\");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(tree.FindKey(Hive::kLocalMachine, "software\\vendor\\app"), k);
  EXPECT_NE(tree.FindKey(Hive::kLocalMachine, "SOFTWARE\\Vendor"), nullptr);  // parents created
  EXPECT_EQ(tree.FindKey(Hive::kClassesRoot, "SOFTWARE"), nullptr);          // hives apart
  // An empty path resolves to the hive root itself.
  EXPECT_EQ(tree.FindKey(Hive::kLocalMachine, ""), tree.Root(Hive::kLocalMachine));

  tree.CreateKey(Hive::kLocalMachine, "SOFTWARE\\Vendor\\App\\Sub");
  // Deleting a key removes its whole subtree. The trailing backslash is tolerated here as well.
  EXPECT_TRUE(tree.DeleteKey(Hive::kLocalMachine, "Software\\Vendor\\"));
  EXPECT_EQ(tree.FindKey(Hive::kLocalMachine, "SOFTWARE\\Vendor\\App\\Sub"), nullptr);
  EXPECT_NE(tree.FindKey(Hive::kLocalMachine, "SOFTWARE"), nullptr);
  EXPECT_FALSE(tree.DeleteKey(Hive::kLocalMachine, "SOFTWARE\\Vendor"));
  EXPECT_FALSE(tree.DeleteKey(Hive::kLocalMachine, "Missing\\Vendor"));
  // The root cannot be deleted by empty path. ParseSection relies on this false result to empty
  // the hive itself for [-HKLM].
  EXPECT_FALSE(tree.DeleteKey(Hive::kLocalMachine, ""));
}

// A tree with everything the writer has to treat specially.
Tree RichTree() {
  Tree t;
  Key* app = t.CreateKey(Hive::kLocalMachine, "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0");
  app->SetValue("", Value::String("default"));
  // Quotes and backslashes exercise Quote's escapes, and [ ] = ; inside quotes must not be read as
  // section, assignment or comment syntax.
  app->SetValue("Quoted \"Name\" \\ x", Value::String("C:\\dir\\\"q\" [x]=y ; z"));
  app->SetValue("Unicode", Value::String("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80 \xE6\x97\xA5"));
  app->SetValue("Empty", Value::String(""));
  // WritableAsText refuses line breaks, so this value is written as hex(1) and must still read
  // back identical.
  app->SetValue("Lines", Value::String("one\ntwo\r\n"));
  app->SetValue("Count", Value::Dword(42));
  app->SetValue("Max", Value::Dword(0xFFFFFFFF));
  app->SetValue("Expand", Value::String("$HOME/x", ValueType::kExpandSz));
  // These kSz values either fail GetString or re-encode to other bytes (TwoStrings reads as "a",
  // which re-encodes to a 00 00 00), so all four take the hex(1) path.
  app->SetValue("OddSz", Raw(ValueType::kSz, {'a', 0, 0}));
  app->SetValue("NoTerminator", Raw(ValueType::kSz, {'a', 0}));
  app->SetValue("TwoStrings", Raw(ValueType::kSz, {'a', 0, 0, 0, 'b', 0, 0, 0}));
  app->SetValue("LoneSurrogate", Raw(ValueType::kSz, {0x00, 0xD8, 0, 0}));
  // Two bytes fail GetDword, and the type is not kBinary, so the writer falls through to hex(4).
  app->SetValue("ShortDword", Raw(ValueType::kDword, {1, 2}));
  app->SetValue("EmptyBinary", Raw(ValueType::kBinary, {}));
  // 300 bytes force several wrapped hex lines; i * 7 wraps modulo 256. The long name leaves room
  // for fewer bytes on the first line.
  Bytes big(300);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
  app->SetValue("A rather long value name so that the first hex line is short", Raw(ValueType::kBinary, big));
  // Types 7, 11 and 0x12345 are written as hex(7), hex(b) and hex(12345): %x is lowercase, and the
  // reader takes up to eight type digits.
  app->SetValue("MultiSz", Raw(static_cast<ValueType>(7), {'a', 0, 0, 0, 0, 0}));
  app->SetValue("Qword", Raw(static_cast<ValueType>(11), {1, 2, 3, 4, 5, 6, 7, 8}));
  app->SetValue("None", Raw(ValueType::kNone, {}));
  app->SetValue("HighType", Raw(static_cast<ValueType>(0x12345), {9}));

  // A leaf with no values and no subkeys is the case where WriteKey must still emit an empty
  // section, or the key would vanish on reading.
  t.CreateKey(Hive::kLocalMachine, "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0\\EmptyChild");
  t.CreateKey(Hive::kLocalMachine, "SOFTWARE\\Brenvik GmbH\\Alpha");  // after Kestrix: order kept
  // ParseSection checks only the last character for ']', so an inner ']' survives. The spaces lie
  // inside the brackets, where Trim does not reach.
  t.CreateKey(Hive::kLocalMachine, "Odd]Name\\ spaced ");
  // A value on a hive root makes WriteKey emit a bare [HKEY_LOCAL_MACHINE] section, which
  // otherwise never appears.
  t.Root(Hive::kLocalMachine)->SetValue("RootValue", Value::Dword(1));
  t.CreateKey(Hive::kClassesRoot, "CLSID\\{A1B2C3D4-0000-4000-8000-00000000C0DE}\\InprocServer32")
      ->SetValue("", Value::String("/opt/kestrix/lib/x.so"));
  t.CreateKey(Hive::kCurrentUser, "Software\\mixedCASE")->SetValue("vAlUe", Value::String("v"));
  return t;
}

TEST(RegistryFormat, RoundTripIsLossless) {
  Tree t = RichTree();
  std::string text = t.Serialize();
  Tree back;
  // The text is streamed on failure so the unreadable output is visible.
  ASSERT_TRUE(Tree::Parse(text, "rich.reg", &back).ok()) << text;
  ExpectSameTree(t, back);
  // Second serialization must equal the first, the same property the fuzz target checks on
  // arbitrary input.
  EXPECT_EQ(back.Serialize(), text);

  // An empty tree serializes to the header and a blank line only, since empty hive roots get no
  // section.
  Tree empty;
  ASSERT_TRUE(Tree::Parse(empty.Serialize(), "empty.reg", &back).ok());
  ExpectSameTree(empty, back);
}

TEST(RegistryFormat, WritesReadableText) {
  std::string text = RichTree().Serialize();
  EXPECT_TRUE(text.starts_with("Windows Registry Editor Version 5.00\n\n")) << text;
  // One snippet per writer branch: kExpandSz always goes to hex(2) because only kSz is written as
  // quoted text, and an empty kBinary gives "hex:" with nothing after.
  for (const char* line : {
           "[HKEY_LOCAL_MACHINE]\n\"RootValue\"=dword:00000001\n",
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0]\n@=\"default\"\n",
           "\"Quoted \\\"Name\\\" \\\\ x\"=\"C:\\\\dir\\\\\\\"q\\\" [x]=y ; z\"\n",
           "\"Count\"=dword:0000002a\n",
           "\"Expand\"=hex(2):24,00,48,00,4f,00,4d,00,45,00,2f,00,78,00,00,00\n",
           "\"OddSz\"=hex(1):61,00,00\n",
           "\"ShortDword\"=hex(4):01,02\n",
           "\"EmptyBinary\"=hex:\n",
           "\"Qword\"=hex(b):01,02,03,04,05,06,07,08\n",
           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0\\EmptyChild]\n\n",
           "[HKEY_CURRENT_USER\\Software\\mixedCASE]\n\"vAlUe\"=\"v\"\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Parents without values get no section of their own.
  EXPECT_EQ(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE]"), std::string::npos);
  // Longest line without its newline. Wrapped hex lines stop near 76 characters plus the
  // backslash, and 80 also covers the long section lines.
  size_t longest = 0, start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    longest = std::max(longest, end - start);
  }
  EXPECT_LE(longest, 80u);
  // Comma, backslash, newline, two-space indent: the continuation form WriteHex emits.
  EXPECT_NE(text.find(",\\\n  "), std::string::npos);  // long hex lists wrap
}

TEST(RegistryFormat, ReadsHandEditedFiles) {
  // Covers what Run and ParseSection tolerate: a BOM and a blank line before the header, CRLF,
  // comments, doubled and trailing backslashes, spaces around =, =- deletion, a hex continuation
  // with spaces, uppercase DWORD:, a lowercase full hive name, deleting a parent, deleting an
  // absent key, and a final LF-only line.
  const std::string text =
      "\xEF\xBB\xBF\r\n"
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKLM\\\\Software\\Kestrix\\]\r\n"
      "\"Name\" = \"x\"\r\n"
      "@=\"def\"\r\n"
      "\"Gone\"=\"soon\"\r\n"
      "\"Gone\"=-\r\n"
      "\"Bin\"=hex:01,02,\\\r\n"
      "   03 , 04\r\n"
      "\"Flag\"=DWORD:0000000A\r\n"
      "  ; indented comment\r\n"
      "[hkey_classes_root\\Old\\Child]\r\n"
      "[-HKCR\\Old]\r\n"
      "[-HKCR\\NeverThere]\r\n"
      "[HKCU\\Top]\n";
  Tree t;
  Status s = Tree::Parse(text, "hand.reg", &t);
  ASSERT_TRUE(s.ok()) << s.ToString();
  const Key* k = t.FindKey(Hive::kLocalMachine, "SOFTWARE\\KESTRIX");
  ASSERT_NE(k, nullptr);
  // "Gone" was set and then deleted, so it is absent; @ is stored under the empty name.
  EXPECT_EQ(k->ValueNames(), (std::vector<std::string>{"Name", "", "Bin", "Flag"}));
  EXPECT_EQ(k->FindValue("Bin")->data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(k->FindValue("Bin")->type, ValueType::kBinary);
  uint32_t n = 0;
  ASSERT_TRUE(k->FindValue("flag")->GetDword(&n));
  EXPECT_EQ(n, 10u);
  // [-HKCR\Old] removed Old together with Child, created two lines earlier.
  EXPECT_EQ(t.FindKey(Hive::kClassesRoot, "Old"), nullptr);
  EXPECT_NE(t.FindKey(Hive::kCurrentUser, "Top"), nullptr);
}

TEST(RegistryFormat, MalformedTextNamesFileAndLine) {
  struct Case {
    const char* text;
    int line;
  };
  const Case cases[] = {
      {"", 1},
      {"REGEDIT4\n", 1},
      {"\n\nWindows Registry Editor Version 4.00\n", 3},
      {"Windows Registry Editor Version 5.00\n\"v\"=\"outside a key\"\n", 2},
      {"Windows Registry Editor Version 5.00\n[HKEY_NOWHERE\\x]\n", 2},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x\n", 2},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\nv=1\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\"=\"unterminated\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\"=\"a\\tb\"\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\"=\"a\" trailing\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\" \"a\"\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\"=dword:2a\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\"=dword:0000002g\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\"=hex:1,02\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\"=hex:01,\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\"=hex(z):01\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\"=hex:01,\\\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"v\"=qword:01\n", 3},
      {"Windows Registry Editor Version 5.00\n[HKLM\\x]\n\"a\"=hex:01,\\\n 02\nstray\n", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tree t;
    // Errors are prefixed "origin:line: ", the origin being exactly the string passed to Parse.
    Status s = Tree::Parse(c.text, "/etc/x.reg", &t);
    EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    EXPECT_TRUE(s.message().starts_with("/etc/x.reg:" + std::to_string(c.line) + ": "))
        << s.message();
  }
}

// A registry file in a fresh temporary directory, and KX_REGISTRY unset
// around the test so that nothing reaches the user's own registry.
class RegistryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kx_registry_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Neither sub nor dir exists at first; writes through Registry are expected to create them.
    path_ = dir_ + "/sub/dir/registry.reg";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string ReadRaw() {
    std::string text;
    EXPECT_TRUE(Env::Default()->ReadFile(path_, &text).ok());
    return text;
  }
  // Plants exact bytes, bypassing Serialize, so tests can start from empty or malformed files.
  void WriteRaw(const std::string& text) {
    ASSERT_TRUE(Env::Default()->CreateDirectories(dir_ + "/sub/dir").ok());
    ASSERT_TRUE(Env::Default()->WriteFileAtomic(path_, text).ok());
  }

  std::string dir_, path_;
};

TEST_F(RegistryFileTest, DefaultPathFollowsTheEnvironment) {
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
  // The three variables are saved and restored below. The checks use EXPECT, so a mismatch still
  // reaches the restore loop.
  for (const char* name : {"KX_REGISTRY", "XDG_CONFIG_HOME", "HOME"}) {
    const char* v = getenv(name);
    saved.push_back({name, v ? v : "", v != nullptr});
  }
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  setenv("KX_REGISTRY", "/explicit.reg", 1);
  // Precedence: KX_REGISTRY, then a file under XDG_CONFIG_HOME, then one under HOME/.config.
  EXPECT_EQ(Registry::DefaultPath(), "/explicit.reg");
  unsetenv("KX_REGISTRY");
  EXPECT_EQ(Registry::DefaultPath(), "/xdg/kestrix/registry.reg");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(Registry::DefaultPath(), "/home/u/.config/kestrix/registry.reg");
  for (const Saved& s : saved) {
    if (s.set) {
      setenv(s.name, s.value.c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
}

TEST_F(RegistryFileTest, SingleOperationsGoThroughTheFile) {
  Registry reg(path_);
  Tree t;
  // A missing file loads as an empty tree with an OK status, not NotFound.
  ASSERT_TRUE(reg.Load(&t).ok());  // missing file: empty registry
  EXPECT_TRUE(t.Root(Hive::kLocalMachine)->Empty());
  EXPECT_FALSE(reg.KeyExists(Hive::kLocalMachine, "SOFTWARE"));

  ASSERT_TRUE(reg.SetString(Hive::kLocalMachine, "SOFTWARE\\Kestrix", "Dir", "/var/lib").ok());
  // A path spelled in another case reaches the same key, and the first spelling is what the raw
  // file shows below.
  ASSERT_TRUE(reg.SetValue(Hive::kLocalMachine, "software\\KESTRIX", "Port", Value::Dword(9)).ok());
  EXPECT_TRUE(reg.KeyExists(Hive::kLocalMachine, "Software\\Kestrix"));
  std::string text;
  ASSERT_TRUE(reg.GetString(Hive::kLocalMachine, "SOFTWARE\\kestrix", "dir", &text).ok());
  EXPECT_EQ(text, "/var/lib");
  // A type mismatch is InvalidArgument, kept apart from NotFound.
  EXPECT_TRUE(reg.GetString(Hive::kLocalMachine, "SOFTWARE\\Kestrix", "Port", &text)
                  .IsInvalidArgument());
  EXPECT_TRUE(ReadRaw().find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrix]\n\"Dir\"=\"/var/lib\"\n"
                             "\"Port\"=dword:00000009\n") != std::string::npos)
      << ReadRaw();

  Value v;
  // A missing value and a missing key both give NotFound.
  EXPECT_TRUE(reg.GetValue(Hive::kLocalMachine, "SOFTWARE\\Kestrix", "Nope", &v).IsNotFound());
  EXPECT_TRUE(reg.GetValue(Hive::kLocalMachine, "SOFTWARE\\Nope", "Dir", &v).IsNotFound());
  ASSERT_TRUE(reg.DeleteValue(Hive::kLocalMachine, "SOFTWARE\\Kestrix", "DIR").ok());
  EXPECT_TRUE(reg.DeleteValue(Hive::kLocalMachine, "SOFTWARE\\Kestrix", "Dir").IsNotFound());
  ASSERT_TRUE(reg.DeleteKey(Hive::kLocalMachine, "SOFTWARE").ok());
  EXPECT_TRUE(reg.DeleteKey(Hive::kLocalMachine, "SOFTWARE").IsNotFound());
  EXPECT_FALSE(reg.KeyExists(Hive::kLocalMachine, "SOFTWARE\\Kestrix"));
}

TEST_F(RegistryFileTest, AnEmptyFileIsAnEmptyRegistry) {
  // Tree::Parse rejects empty text (the first malformed case), so Load accepting a zero-byte file
  // means the file is handled before parsing.
  WriteRaw("");
  Registry reg(path_);
  Tree t;
  ASSERT_TRUE(reg.Load(&t).ok());
  EXPECT_TRUE(t.Root(Hive::kLocalMachine)->Empty());
  std::string text;
  EXPECT_TRUE(reg.GetString(Hive::kClassesRoot, "CLSID", "", &text).IsNotFound());
  ASSERT_TRUE(reg.SetString(Hive::kLocalMachine, "SOFTWARE", "v", "x").ok());
  // Exact output: header, blank line, the one section, its value, and the blank line WriteKey puts
  // after every section.
  EXPECT_EQ(ReadRaw(),
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"v\"=\"x\"\n\n");
}

TEST_F(RegistryFileTest, MalformedFileIsNeverWritten) {
  const std::string bad =
      "Windows Registry Editor Version 5.00\n\n[HKLM\\A]\n\"v\"=dword:1\n[HKLM\\B]\n";
  WriteRaw(bad);
  Registry reg(path_);
  Tree t;
  Status s = reg.Load(&t);
  EXPECT_TRUE(s.IsCorruption());
  EXPECT_NE(s.message().find(path_ + ":4: "), std::string::npos) << s.message();
  bool ran = false;
  // Update must not run the change when the stored file does not parse, so a bad file is never
  // replaced.
  s = reg.Update([&](Tree&) {
    ran = true;
    return Status::OK();
  });
  EXPECT_TRUE(s.IsCorruption());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(reg.SetString(Hive::kLocalMachine, "A", "w", "x").IsCorruption());
  EXPECT_EQ(ReadRaw(), bad);
}

TEST_F(RegistryFileTest, FailedChangeOrWriteLeavesTheFileAlone) {
  Registry reg(path_);
  ASSERT_TRUE(reg.SetString(Hive::kCurrentUser, "K", "v", "old").ok());
  const std::string before = ReadRaw();

  // A change that fails is discarded even after it has edited the tree, and its status comes back
  // unchanged.
  Status s = reg.Update([](Tree& t) {
    t.CreateKey(Hive::kCurrentUser, "K")->SetValue("v", Value::String("half-done"));
    return Status::Busy("changed my mind");
  });
  EXPECT_EQ(s.code(), Status::Code::kBusy);
  EXPECT_EQ(ReadRaw(), before);

  // Only the three-argument WriteFileAtomic fails. The using-declaration keeps the other overloads
  // from being hidden by the override.
  struct FailingWrites : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    using EnvWrapper::WriteFileAtomic;
    Status WriteFileAtomic(const std::string& p, const std::string&,
                           const WriteOptions&) override {
      return Status::IoError(p + ": disk full");
    }
  } failing(Env::Default());
  // The global Env is swapped only around the one call and restored at once.
  Env* previous = Env::SetForTesting(&failing);
  s = reg.SetString(Hive::kCurrentUser, "K", "v", "new");
  Env::SetForTesting(previous);
  EXPECT_TRUE(s.IsIoError()) << s.ToString();
  EXPECT_EQ(ReadRaw(), before);
  // The lock was released on the failure path: the next writer gets through.
  ASSERT_TRUE(reg.SetString(Hive::kCurrentUser, "K", "v", "new").ok());
}

// A line break in a name would end the line it is written on; the file
// would no longer parse and every later read would fail.
TEST_F(RegistryFileTest, NamesWithLineBreaksAreRefused) {
  Registry reg(path_);
  ASSERT_TRUE(reg.SetString(Hive::kLocalMachine, "SOFTWARE\\Kestrix", "Dir", "/srv").ok());
  const std::string before = ReadRaw();
  struct Case {
    const char* key;
    const char* name;
    const char* shown;
  };
  // Messages follow CheckNames: the kind, the name with \r and \n spelled out, and the path of the
  // key holding it.
  const Case cases[] = {
      {"SOFTWARE\\Kestrix", "a\nb", "value name \"a\\nb\" in HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrix"},
      {"SOFTWARE\\Kestrix", "cr\r", "value name \"cr\\r\""},
      {"SOFTWARE\\Kestrix", "\r\n", "value name \"\\r\\n\""},
      {"SOFTWARE\\new\nline", "v", "key name \"new\\nline\" in HKEY_LOCAL_MACHINE\\SOFTWARE"},
      {"SOFTWARE\\Kestrix\\x\ry\\deeper", "v", "key name \"x\\ry\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Status s = reg.SetString(Hive::kLocalMachine, c.key, c.name, "value");
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    EXPECT_NE(s.message().find(c.shown), std::string::npos) << s.message();
    EXPECT_EQ(ReadRaw(), before);
  }
  // The same through a change of the whole tree.
  Status s = reg.Update([](Tree& t) {
    // If written, the part of this name after the line break would read back as a value line.
    t.CreateKey(Hive::kClassesRoot, "CLSID")->CreateSubkey("{x}\n\"v\"=\"injected\"");
    return Status::OK();
  });
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_EQ(ReadRaw(), before);
  std::string dir;
  // The refused changes left the earlier data readable.
  ASSERT_TRUE(reg.GetString(Hive::kLocalMachine, "SOFTWARE\\Kestrix", "Dir", &dir).ok());
  EXPECT_EQ(dir, "/srv");
}

TEST_F(RegistryFileTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  // Every write rewrites the whole file, so a lost update would drop a name and the count below
  // would miss 60.
  constexpr int kChildren = 4;
  constexpr int kWrites = 15;
  std::vector<pid_t> pids;
  for (int c = 0; c < kChildren; c++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child uses no gtest assertions and reports through its exit code. _exit skips the atexit
    // handlers it inherited from the parent.
    if (pid == 0) {
      Registry reg(path_);
      int failures = 0;
      for (int i = 0; i < kWrites; i++) {
        std::string name = "c" + std::to_string(c) + "_" + std::to_string(i);
        // Each name's data is unique: child 2, write 7 stores "c2_7" = 207.
        if (!reg.SetValue(Hive::kLocalMachine, "Shared", name, Value::Dword(c * 100 + i)).ok()) {
          failures++;
        }
      }
      _exit(failures == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Tree t;
  // A fresh Registry reads the final file after all children have exited.
  ASSERT_TRUE(Registry(path_).Load(&t).ok());
  const Key* shared = t.FindKey(Hive::kLocalMachine, "Shared");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->ValueNames().size(), static_cast<size_t>(kChildren * kWrites));
  for (int c = 0; c < kChildren; c++) {
    for (int i = 0; i < kWrites; i++) {
      const Value* v = shared->FindValue("c" + std::to_string(c) + "_" + std::to_string(i));
      uint32_t n = 0;
      ASSERT_TRUE(v && v->GetDword(&n));
      EXPECT_EQ(n, static_cast<uint32_t>(c * 100 + i));
    }
  }
}

}  // namespace
}  // namespace kx::reg
