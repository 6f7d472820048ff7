/*
 * Tests the configuration access component against a private registry and a temporary project
 * directory. The fixture records an active project and its directory in the registry; each test
 * then opens handles by "<identifier>||w" for writing or by the database path for reading. They
 * check ReadValue's conversions, names that ignore case, writes bound as parameters, the rules for
 * creating files, refusal of foreign handles, concurrent use of one instance, and creation through
 * the module's registration and ProgID.
 */
#include "config_access.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kx/activation.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "test_support.h"

namespace kxrt {
namespace {

// The value "Actual Project" under this key names the active project that "||w" requests resolve
// to.
constexpr const char* kSystemKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Common\\System";
// The project name is appended to form that project's key, whose Path value is the directory the
// tests expect the database in.
constexpr const char* kProjectsKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Projects\\";

// An owned VARIANT.
struct Var : VARIANT {
  Var() { VariantInit(this); }
  ~Var() { VariantClear(this); }
  // Copies the raw VARIANT and reinitialises the source, so only the new owner clears the BSTR.
  Var(Var&& o) noexcept : VARIANT(o) { VariantInit(&o); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
};

Var Text(std::u16string_view s) {
  Var v;
  v.vt = VT_BSTR;
  // The returned Var owns the new BSTR and frees it through VariantClear.
  v.bstrVal = SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()));
  return v;
}

// Builds a value of type vt from n; VT_BOOL keeps only whether n is non-zero, and any other type
// not listed lands in lVal.
Var Int(VARTYPE vt, int64_t n) {
  Var v;
  v.vt = vt;
  switch (vt) {
    case VT_I2: v.iVal = static_cast<int16_t>(n); break;
    case VT_BOOL: v.boolVal = n ? VARIANT_TRUE : VARIANT_FALSE; break;
    case VT_R8: v.dblVal = static_cast<double>(n); break;
    default: v.lVal = static_cast<int32_t>(n); break;
  }
  return v;
}

std::u16string TextOf(const VARIANT& v) {
  // Meant for VT_BSTR values only; a null bstrVal gives length 0 and so an empty string.
  return std::u16string(v.bstrVal, SysStringLen(v.bstrVal));
}

// A registry of its own with the active project "Standard:703:Plant1" in a
// temporary directory, and a component.
class ConfigAccessTest : public ::testing::Test {
 protected:
  // log_ is constructed before this body runs, so these writes already go to the test's own
  // registry.
  ConfigAccessTest() {
    kx::reg::Registry reg;
    reg.SetString(kx::reg::Hive::kLocalMachine, kSystemKey, "Actual Project",
                  "Standard:703:Plant1");
    reg.SetString(kx::reg::Hive::kLocalMachine, std::string(kProjectsKey) + "Plant1", "Path",
                  log_.dir());
  }

  std::string dbPath() const { return log_.dir() + "/Plant1.KX7"; }

  // h starts at -1, so the expectation also catches a failed call that left the handle unset or a
  // success that returned 0.
  LONG Open(std::u16string_view what, IKXConfigAccess* on = nullptr) {
    kx::BStr text(what);
    LONG h = -1;
    HRESULT hr = (on ? on : access_.get())->OpenConfiguration(text.get(), &h);
    EXPECT_EQ(SUCCEEDED(hr), h != 0) << std::hex << hr;
    return h;
  }
  LONG OpenPath(IKXConfigAccess* on = nullptr) {
    return Open(kx::Utf8ToUtf16(dbPath()), on);
  }
  HRESULT Write(LONG h, std::u16string_view section, std::u16string_view key,
                const VARIANT& value) {
    kx::BStr s(section), k(key);
    return access_->WriteValue(h, s.get(), k.get(), value);
  }
  HRESULT Read(LONG h, std::u16string_view section, std::u16string_view key, const VARIANT& def,
               Var* out) {
    kx::BStr s(section), k(key);
    return access_->ReadValue(h, s.get(), k.get(), def, out);
  }

  testing::MessageLog log_;  // sets KX_REGISTRY
  // Attach takes over the single reference Create gives, so the component is released with the
  // fixture.
  kx::ComPtr<IKXConfigAccess> access_ =
      kx::ComPtr<IKXConfigAccess>::Attach(ConfigAccess::Create());
};

TEST_F(ConfigAccessTest, StoredTextConvertsToTheDefaultsType) {
  LONG h = Open(u"Standard:703:Plant1||w");
  ASSERT_NE(h, 0);
  struct Case {
    const char16_t* stored;
    VARTYPE vt;
    HRESULT hr;
    double number;           // when the result is a number
    const char16_t* text;    // when the result is text
  };
  // Each row gives stored text, the default's type, the expected result and the expected number or
  // text. Example: "70000" as VT_I2 exceeds 32767, so the text comes back with
  // DISP_E_TYPEMISMATCH.
  const Case cases[] = {
      {u"42", VT_I4, S_OK, 42, nullptr},
      {u" -7 ", VT_I4, S_OK, -7, nullptr},
      {u"12.5", VT_R8, S_OK, 12.5, nullptr},
      // Booleans travel as 16-bit integers: true is anything but 0.
      {u"-1", VT_I2, S_OK, -1, nullptr},
      {u"1", VT_I2, S_OK, 1, nullptr},
      {u"0", VT_I2, S_OK, 0, nullptr},
      {u"TRUE", VT_I2, S_OK, -1, nullptr},
      {u"false", VT_I2, S_OK, 0, nullptr},
      {u"True", VT_BOOL, S_OK, -1, nullptr},
      {u"0", VT_BOOL, S_OK, 0, nullptr},
      {u"C:\\Logs", VT_BSTR, S_OK, 0, u"C:\\Logs"},
      {u"", VT_BSTR, S_OK, 0, u""},
      {u"1031", VT_EMPTY, S_OK, 0, u"1031"},
      // Values that do not convert leave their text.
      {u"abc", VT_I4, DISP_E_TYPEMISMATCH, 0, u"abc"},
      {u"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0, u"12abc"},
      {u"", VT_I4, DISP_E_TYPEMISMATCH, 0, u""},
      {u"yes", VT_I2, DISP_E_TYPEMISMATCH, 0, u"yes"},
      {u"70000", VT_I2, DISP_E_TYPEMISMATCH, 0, u"70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.stored) + " as vt " + std::to_string(c.vt));
    // The same key is rewritten for each case, so every read sees only the current row.
    ASSERT_EQ(Write(h, u"log_server", u"Value", Text(c.stored)), S_OK);
    // The default's own value never shows when the key exists; only its vt chooses the conversion.
    Var def = c.vt == VT_BSTR ? Text(u"default") : Int(c.vt, 99);
    if (c.vt == VT_EMPTY) def.vt = VT_EMPTY;
    Var got;
    EXPECT_EQ(Read(h, u"log_server", u"Value", def, &got), c.hr);
    if (c.text) {
      ASSERT_EQ(got.vt, VT_BSTR);
      EXPECT_EQ(TextOf(got), c.text);
      continue;
    }
    ASSERT_EQ(got.vt, c.vt);
    switch (c.vt) {
      case VT_I2: EXPECT_EQ(got.iVal, c.number); break;
      // boolVal holds VARIANT_TRUE as -1, which is the number the cases list for true.
      case VT_BOOL: EXPECT_EQ(got.boolVal, c.number); break;
      case VT_R8: EXPECT_EQ(got.dblVal, c.number); break;
      default: EXPECT_EQ(got.lVal, c.number); break;
    }
  }
  EXPECT_EQ(access_->CloseConfiguration(h), S_OK);
}

TEST_F(ConfigAccessTest, MissingKeyGivesTheDefaultAndNamesIgnoreCase) {
  LONG h = Open(u"||w");  // an empty identifier means the active project
  ASSERT_NE(h, 0);
  Var got;
  // A key that is not there gives S_FALSE with a copy of the default, for text and for numbers
  // alike.
  EXPECT_EQ(Read(h, u"log_server", u"LogPath", Text(u"/default"), &got), S_FALSE);
  EXPECT_EQ(TextOf(got), u"/default");
  Var number;
  EXPECT_EQ(Read(h, u"Global", u"LCID", Int(VT_I4, 1031), &number), S_FALSE);
  EXPECT_EQ(number.vt, VT_I4);
  EXPECT_EQ(number.lVal, 1031);

  // Written in one spelling, read and replaced in another: still one row.
  ASSERT_EQ(Write(h, u"log_server", u"LogPath", Text(u"/a")), S_OK);
  // Both columns ignore case, so this replaces the row written just above instead of adding a
  // second one.
  ASSERT_EQ(Write(h, u"LOG_SERVER", u"logpath", Text(u"/b")), S_OK);
  Var text;
  EXPECT_EQ(Read(h, u"Log_Server", u"LOGPATH", Text(u""), &text), S_OK);
  EXPECT_EQ(TextOf(text), u"/b");
  BSTR *sections, *keys, *values;
  LONG count = 0;
  // A count of 1 shows the two spellings share one row.
  ASSERT_EQ(access_->EnumValues(h, &sections, &keys, &values, &count), S_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(kx::AsView(values[0]), u"/b");
  // The caller owns every BSTR and every array; only index 0 exists here.
  for (BSTR* list : {sections, keys, values}) {
    SysFreeString(list[0]);
    CoTaskMemFree(list);
  }
}

TEST_F(ConfigAccessTest, WritesValuesAsTextAndNeverAsSql) {
  LONG h = Open(u"Plant1||w");  // the name without its edition prefix names it too
  ASSERT_NE(h, 0);
  // Bound as a parameter, this text must come back unchanged and leave the table in place.
  const std::u16string hostile = u"x'); DROP TABLE TcfgSystem; --";
  // VT_BOOL turns into the text "-1" or "0", as the reads below check.
  ASSERT_EQ(Write(h, u"log_server", u"FastSave", Int(VT_BOOL, 1)), S_OK);
  ASSERT_EQ(Write(h, u"log_server", u"SaveUsers", Int(VT_BOOL, 0)), S_OK);
  ASSERT_EQ(Write(h, u"log_server", u"MaxFiles", Int(VT_I4, 30)), S_OK);
  ASSERT_EQ(Write(h, u"log_server", u"FileName", Text(hostile)), S_OK);
  // An empty key is refused before any conversion happens.
  EXPECT_EQ(Write(h, u"log_server", u"", Text(u"x")), E_INVALIDARG);
  Var unconvertible;
  unconvertible.vt = VT_NULL;
  EXPECT_EQ(Write(h, u"log_server", u"Null", unconvertible), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(access_->CloseConfiguration(h), S_OK);

  // Reopening by path gives a read-only store over the rows just written.
  h = OpenPath();  // the same database, for reading
  ASSERT_NE(h, 0);
  const struct {
    const char16_t* key;
    const char16_t* text;
  } stored[] = {{u"FastSave", u"-1"}, {u"SaveUsers", u"0"}, {u"MaxFiles", u"30"},
                {u"FileName", hostile.c_str()}};
  for (const auto& s : stored) {
    SCOPED_TRACE(kx::Utf16ToUtf8(s.key));
    Var got;
    EXPECT_EQ(Read(h, u"log_server", s.key, Text(u""), &got), S_OK);
    EXPECT_EQ(TextOf(got), s.text);
  }
  // A handle opened by plain path is read-only; the read after it shows the stored value
  // unchanged.
  EXPECT_EQ(Write(h, u"log_server", u"MaxFiles", Int(VT_I4, 1)), E_ACCESSDENIED);
  Var got;
  EXPECT_EQ(Read(h, u"log_server", u"MaxFiles", Int(VT_I4, 0), &got), S_OK);
  EXPECT_EQ(got.lVal, 30);
}

TEST_F(ConfigAccessTest, OpeningForWritingCreatesOnlyInAnExistingDirectory) {
  // Each refused open below is followed by an existence check, so a failure must also leave no
  // file behind.
  ASSERT_FALSE(std::filesystem::exists(dbPath()));
  EXPECT_EQ(OpenPath(), 0);  // reading never creates
  EXPECT_FALSE(std::filesystem::exists(dbPath()));
  EXPECT_EQ(Open(u"Standard:703:Other||w"), 0);  // not the active project
  EXPECT_FALSE(std::filesystem::exists(dbPath()));

  // Opening the active project for writing creates both the file and the table.
  LONG h = Open(u"Standard:703:Plant1||w");
  ASSERT_NE(h, 0);
  EXPECT_TRUE(std::filesystem::exists(dbPath()));
  LONG reader = OpenPath();  // the table exists now, empty
  EXPECT_NE(reader, 0);
  // Handles from one instance are distinct, whether opened for reading or writing.
  EXPECT_NE(reader, h);

  kx::reg::Registry reg;
  reg.SetString(kx::reg::Hive::kLocalMachine, std::string(kProjectsKey) + "Plant1", "Path",
                log_.dir() + "/missing");
  // With Path naming a directory that does not exist, writing fails rather than creating the
  // directory.
  EXPECT_EQ(Open(u"Standard:703:Plant1||w"), 0);
  EXPECT_FALSE(std::filesystem::exists(log_.dir() + "/missing"));
  // Without the active project value, resolution fails before any path is chosen.
  reg.DeleteValue(kx::reg::Hive::kLocalMachine, kSystemKey, "Actual Project");
  EXPECT_EQ(Open(u"||w"), 0);  // no active project
}

TEST_F(ConfigAccessTest, ReadingRefusesADatabaseWithoutTheTable) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE TrtUsers(UserName TEXT)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The file is a database but lacks TcfgSystem, so reading refuses it.
  EXPECT_EQ(OpenPath(), 0);
  LONG h = Open(u"||w");  // writing adds the table beside the others
  ASSERT_NE(h, 0);
  // Once writing has created the table, the same file opens for reading.
  EXPECT_NE(OpenPath(), 0);
}

TEST_F(ConfigAccessTest, UnknownHandlesAreRefused) {
  LONG h = Open(u"||w");
  ASSERT_NE(h, 0);
  kx::ComPtr<IKXConfigAccess> other =
      kx::ComPtr<IKXConfigAccess>::Attach(ConfigAccess::Create());
  EXPECT_EQ(other->CloseConfiguration(h), E_HANDLE);  // handles are per instance
  ASSERT_EQ(access_->CloseConfiguration(h), S_OK);
  // The closed handle, zero, a negative value and one never issued are refused by every method.
  for (LONG bad : {h, LONG{0}, LONG{-1}, LONG{12345}}) {
    SCOPED_TRACE(bad);
    Var got;
    EXPECT_EQ(Read(bad, u"s", u"k", Int(VT_I4, 5), &got), E_HANDLE);
    EXPECT_EQ(Write(bad, u"s", u"k", Int(VT_I4, 5)), E_HANDLE);
    EXPECT_EQ(access_->CloseConfiguration(bad), E_HANDLE);
    BSTR *s, *k, *v;
    LONG n;
    EXPECT_EQ(access_->EnumValues(bad, &s, &k, &v, &n), E_HANDLE);
  }
}

TEST_F(ConfigAccessTest, ThreadsShareOneInstance) {
  std::vector<std::thread> threads;
  // Four threads share access_ and one database, each with its own key, so every read sees that
  // thread's last write.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 10; ++i) {
        // Each iteration opens and closes its own handle, exercising the handle map under mu_ from
        // all threads at once.
        LONG h = Open(u"||w");
        ASSERT_NE(h, 0);
        std::u16string key = kx::Utf8ToUtf16("k" + std::to_string(t));
        EXPECT_EQ(Write(h, u"s", key, Int(VT_I4, i)), S_OK);
        Var got;
        EXPECT_EQ(Read(h, u"s", key, Int(VT_I4, -1), &got), S_OK);
        EXPECT_EQ(got.lVal, i);
        EXPECT_EQ(access_->CloseConfiguration(h), S_OK);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

TEST_F(ConfigAccessTest, CreatedByProgIdThroughTheModule) {
  const char* dir = std::getenv("KX_BUILD_DIR");
  // KX_BUILD_DIR locates the built module; without it the library is looked for under the current
  // directory.
  void* lib = ::dlopen((std::string(dir ? dir : ".") + "/lib/KXRuntime.so").c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto reg = reinterpret_cast<DllRegisterServerFn>(::dlsym(lib, "DllRegisterServer"));
  ASSERT_TRUE(reg);
  // Registration runs before creation, which finds the component by its ProgID.
  ASSERT_EQ(reg(), S_OK);
  kx::ComPtr<IKXConfigAccess> access;
  ASSERT_EQ(kx::CreateInstanceByProgId(kConfigAccessProgId, IID_IKXConfigAccess,
                                       access.PutVoid()),
            S_OK);
  // The handle belongs to the module's instance, so it is closed on that same instance.
  LONG h = Open(u"||w", access.get());
  EXPECT_NE(h, 0);
  EXPECT_EQ(access->CloseConfiguration(h), S_OK);
}

}  // namespace
}  // namespace kxrt
