/*
 * Tests the server's event catalogue through its client interface: the rules for adding categories
 * and events, how identifiers are assigned, which names are refused, lookups and enumeration,
 * loading and following the project database, saving Enabled flags, and copying the catalogue into
 * the current logbook in its two layouts. Each test gets a fresh server object and a directory of
 * its own with a project path and a logbook path. The helpers write and read those files through
 * fresh kxdb stores. A test that needs project rows writes them first and then calls Load, so the
 * in-memory catalogue matches them.
 */
#include "catalogue/catalogue.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "frame/server_object.h"
#include "logbook/current_logbook.h"
#include "frame/testing/temp_runtime_log.h"
#include "kx/bstr.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "store/store.h"
#include "runtime/reporting.h"
#include "testing/status_assert.h"

namespace kxls {
namespace {

// The codes clients are given, pinned to their published values.
constexpr HRESULT kNameExistsDisabled = 0x10D5;
// As the tests show, AddEvent, Event2Name and EnumEvents give this for a category identifier that
// is not in the catalogue.
constexpr HRESULT kUnknownCategory = 0x527;

using kxdb::Value;

// A text server that knows keys and texts by number; every other slot fails.
class FakeTextServer final : public IKXTextServer2 {
 public:
  // Both maps are keyed by text identifier: GetTextKeyById reads keys and GetTextById reads texts.
  // An identifier missing from a map gives S_FALSE with a null output.
  std::map<LONG, std::u16string> keys, texts;

  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // There is no reference count: the object lives on the test's stack, and Release never deletes
  // it. The test detaches it with SetTextServer(nullptr) at its end.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // The language and flag arguments are ignored. The output is nulled first, so a caller sees a
  // null BSTR along with S_FALSE.
  HRESULT GetTextById(LONG, LONG id, LONG, BSTR* text) override {
    *text = nullptr;
    auto it = texts.find(id);
    if (it == texts.end()) return S_FALSE;
    *text = kx::BStr(it->second).Detach();
    return S_OK;
  }
  // Every slot the catalogue is not expected to use returns E_NOTIMPL.
  HRESULT GetGroupText(LONG, BSTR, LONG, LONG, BSTR*, LONG*) override { return E_NOTIMPL; }
  HRESULT AddText(LONG, LONG, BSTR, LONG, BSTR) override { return E_NOTIMPL; }
  HRESULT PrepareTextReference(LONG, BSTR, LONG, BSTR*, LONG*) override { return E_NOTIMPL; }
  HRESULT LookupTextKey(BSTR, LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT ResolveText(LONG, BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetLanguage(LONG*) override { return E_NOTIMPL; }
  HRESULT SetLanguage(LONG) override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  // The LONG* output is left untouched; only the key string is given.
  HRESULT GetTextKeyById(LONG id, LONG*, BSTR* key) override {
    *key = nullptr;
    auto it = keys.find(id);
    if (it == keys.end()) return S_FALSE;
    *key = kx::BStr(it->second).Detach();
    return S_OK;
  }
};

// Each call opens its own store on the path and returns the result rows. It returns an empty
// vector if the open fails, and non-fatal expectations let the test go on.
std::vector<kxdb::Row> Rows(const std::u16string& path, std::u16string_view sql) {
  kxdb::StoreParams params;
  params.databaseName = path;
  std::unique_ptr<kxdb::Connection> db;
  EXPECT_KX_OK(kxdb::OpenStore(params, false, &db));
  std::vector<kxdb::Row> rows;
  if (db) {
    EXPECT_KX_OK(db->Query(sql, {}, &rows)) << kx::Utf16ToUtf8(sql);
  }
  return rows;
}

// Opens the store with the write flag set and runs one statement with optional bound parameters. A
// failing ASSERT here returns only from this helper.
void Exec(const std::u16string& path, std::u16string_view sql,
          std::span<const Value> params = {}) {
  kxdb::StoreParams p;
  p.databaseName = path;
  std::unique_ptr<kxdb::Connection> db;
  ASSERT_KX_OK(kxdb::OpenStore(p, true, &db));
  ASSERT_KX_OK(db->Execute(sql, params)) << kx::Utf16ToUtf8(sql);
}

// std::get_if yields null for another alternative, so a value of the wrong storage class shows up
// as the marker text instead of throwing.
std::u16string Text(const Value& v) {
  auto* s = std::get_if<std::u16string>(&v);
  return s ? *s : u"<not text>";
}
// Gives -999 for a non-integer value, so a value stored as text or real fails the comparison
// visibly.
int64_t Int(const Value& v) {
  auto* i = std::get_if<int64_t>(&v);
  return i ? *i : -999;
}

class CatalogueTest : public testing::Test {
 protected:
  // The directory name joins the process id and the test name, so concurrent runs and separate
  // tests never share database files.
  void SetUp() override {
    ASSERT_EQ(CKXEInterface::Create(&server_), S_OK);
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("catalogue_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    project_ = kx::Utf8ToUtf16((dir_ / "Plant1.KX7").string());
    logbook_ = kx::Utf8ToUtf16((dir_ / "Logbook.KXL").string());
    // Only the project path is set here. The logbook becomes current only through MakeLogbook or
    // an explicit CurrentPath.
    server_->settings.ProjectDatabasePath = project_;
  }
  void TearDown() override {
    // Releases the server object created in SetUp, then deletes the directory with both databases.
    server_->Release();
    std::filesystem::remove_all(dir_);
  }

  // TlogEvents has no key, so the table itself does not reject a duplicate (CatID, Event) pair.
  void MakeProjectTables() {
    Exec(project_,
         u"CREATE TABLE TlogCategories(CatID INTEGER PRIMARY KEY, Name TEXT, TextID INTEGER,"
         u" Enabled INTEGER)");
    Exec(project_,
         u"CREATE TABLE TlogEvents(Event INTEGER, CatID INTEGER, Name TEXT, TextID INTEGER,"
         u" Enabled INTEGER)");
  }
  // Writes TextID 0 and stores Enabled as 1 or 0.
  void ProjectCategory(int64_t id, std::u16string name, bool enabled = true) {
    const Value p[] = {id, std::move(name), int64_t{0}, int64_t{enabled ? 1 : 0}};
    Exec(project_, u"INSERT INTO TlogCategories VALUES(?, ?, ?, ?)", p);
  }
  void ProjectEvent(int64_t cat, int64_t id, std::u16string name) {
    const Value p[] = {id, cat, std::move(name), int64_t{0}, int64_t{1}};
    Exec(project_, u"INSERT INTO TlogEvents VALUES(?, ?, ?, ?, ?)", p);
  }

  // A logbook file with the Categories and Events tables of one layout, made
  // the current logbook.
  void MakeLogbook(bool withNames) {
    // The name layout uses AUTOINCREMENT row IDs plus text-name and text columns. The other layout
    // keeps the catalogue's own numbers and a TextID.
    if (withNames) {
      Exec(logbook_,
           u"CREATE TABLE Categories(ID INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT,"
           u" CatTextName TEXT, CatText TEXT)");
      Exec(logbook_,
           u"CREATE TABLE Events(ID INTEGER PRIMARY KEY AUTOINCREMENT, CatID INTEGER, Name TEXT,"
           u" EventTextName TEXT, EventText TEXT)");
    } else {
      Exec(logbook_, u"CREATE TABLE Categories(CatID INTEGER, Name TEXT, TextID INTEGER)");
      Exec(logbook_,
           u"CREATE TABLE Events(Event INTEGER, CatID INTEGER, Name TEXT, TextID INTEGER)");
    }
    // StorageWithNames tells the server which layout to write, and CurrentPath makes this file the
    // current logbook.
    server_->settings.StorageWithNames = withNames;
    server_->settings.CurrentPath = logbook_;
  }

  // The id argument is in/out: it carries the wanted identifier in (0 asks for one to be assigned)
  // and the resulting one out. The BStr frees the name after the call.
  HRESULT AddCategory(std::u16string_view name, LONG* id, LONG nameId = 0) {
    kx::BStr b(name);
    return server_->AddCategory(b.get(), nameId, id);
  }
  HRESULT AddEvent(LONG cat, std::u16string_view name, LONG* id, LONG nameId = 0) {
    kx::BStr b(name);
    return server_->AddEvent(cat, b.get(), nameId, id);
  }
  // Expects S_OK and passes null for the name-id output, which the server accepts.
  std::u16string CategoryName(LONG id) {
    kx::BStr name;
    EXPECT_EQ(server_->CatID2Name(id, name.Put(), nullptr), S_OK);
    return std::u16string(name.view());
  }

  CKXEInterface* server_ = nullptr;
  std::filesystem::path dir_;
  std::u16string project_, logbook_;
  kxtest::TempRuntimeLog runtimeLog_;
};

// Units are upper-cased before weighting, so "a" hashes as 'A' = 65. Weights run 1, 256, 511 and
// so on (1 + 255·i): "ab" is 65·1 + 66·256, and swapping the letters changes the sum.
TEST(NameHashTest, SumsUpperCasedUnitsWeightedByPosition) {
  EXPECT_EQ(NameHash(u""), 0u);
  EXPECT_EQ(NameHash(u"a"), 65u);
  EXPECT_EQ(NameHash(u"ab"), 65u + 66u * 256u);
  EXPECT_EQ(NameHash(u"Pump"), NameHash(u"PUMP"));
  EXPECT_NE(NameHash(u"ab"), NameHash(u"ba"));
  // Products beyond 31 bits wrap and are added sign-extended.
  std::u16string longName(300, u'\xFFFF');
  // Each product is wrapped to 32 bits as unsigned, read as int32 and sign-extended before being
  // added into a 64-bit unsigned total.
  uint64_t expected = 0;
  for (size_t i = 0; i < longName.size(); ++i) {
    expected += static_cast<uint64_t>(static_cast<int64_t>(
        static_cast<int32_t>(static_cast<uint32_t>(std::towupper(0xFFFF)) * (1 + 255 * i))));
  }
  EXPECT_EQ(NameHash(longName), expected);
}

// The steps share one catalogue. Assigned identifiers start at 1001 above the highest in use: 1500
// wanted makes the next assigned 1501, while the wanted 5 and -7 do not move the count. An
// existing name or identifier returns S_OK with its identifier unless that category is disabled.
TEST_F(CatalogueTest, AddCategoryRules) {
  // Steps run in order against one catalogue.
  struct Step {
    const char16_t* name;
    LONG wanted;
    HRESULT result;
    LONG id;
  };
  const Step steps[] = {
      {u"Pump", 0, S_OK, 1001},
      {u"Valve", 0, S_OK, 1002},
      {u"Other", 1001, S_OK, 1001},   // existing identifier: nothing changes
      {u"Valve", 2000, S_OK, 1002},   // existing name: its identifier
      {u"PUMP", 0, S_OK, 1003},       // case makes another name
      {u"Low", 5, S_OK, 5},           // below 1000: created disabled
      {u"Low", 3000, kNameExistsDisabled, 5},
      {u"Neg", -7, S_OK, -7},
      {u"Neg", 0, kNameExistsDisabled, -7},
      {u"", 0, S_OK, 1004},           // an empty name is a name
      {u"High", 1500, S_OK, 1500},
      {u"Next", 0, S_OK, 1501},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(kx::Utf16ToUtf8(s.name) + " " + std::to_string(s.wanted));
    // The wanted value goes in through id, so each step also shows that the output replaces it.
    LONG id = s.wanted;
    EXPECT_EQ(AddCategory(s.name, &id), s.result);
    EXPECT_EQ(id, s.id);
  }
  // Lookups are case-sensitive and return 0 for an unknown name. "Other" was never added because
  // its wanted identifier already existed.
  EXPECT_EQ(CategoryName(1001), u"Pump");
  EXPECT_EQ(server_->catalogue().FindCategory(u"Pump"), 1001);
  EXPECT_EQ(server_->catalogue().FindCategory(u"PUMP"), 1003);
  EXPECT_EQ(server_->catalogue().FindCategory(u"pump"), 0);
  EXPECT_EQ(server_->catalogue().FindCategory(u"Other"), 0);
}

// A null name gives E_INVALIDARG and a null identifier output gives E_POINTER. EnumCategories with
// every output null also gives E_POINTER, because the count pointer is required.
TEST_F(CatalogueTest, CallerErrorsAndLongNames) {
  LONG id = 0;
  EXPECT_EQ(server_->AddCategory(nullptr, 0, &id), E_INVALIDARG);
  kx::BStr name(u"X");
  EXPECT_EQ(server_->AddCategory(name.get(), 0, nullptr), E_POINTER);
  EXPECT_EQ(server_->AddEvent(1001, name.get(), 0, nullptr), E_POINTER);
  EXPECT_EQ(server_->EnumCategories(nullptr, nullptr, nullptr, nullptr), E_POINTER);

  // Longer names are cut to 255 units, so the cut name finds the category.
  std::u16string longName(300, u'\x00E4');
  // Every unit of this name is a single unit outside ASCII, so the cut at 255 units falls exactly
  // between characters.
  ASSERT_EQ(AddCategory(longName, &id), S_OK);
  EXPECT_EQ(CategoryName(id), longName.substr(0, 255));
  EXPECT_EQ(server_->catalogue().FindCategory(longName.substr(0, 255)), id);
}

// Names the stores could not keep apart are refused: a NUL (a server keeps
// text only up to it) and lone surrogates (each stored as U+FFFD). A cut at
// 255 units never splits a surrogate pair.
TEST_F(CatalogueTest, NamesTheStoresCannotKeepApartAreRefused) {
  // One category exists before the refused names, so the count checked afterwards shows that none
  // of them added a row.
  LONG cat = 0;
  ASSERT_EQ(AddCategory(u"Pump", &cat), S_OK);
  const std::u16string refused[] = {
      std::u16string(u"Pump\0A", 6), std::u16string(u"\0", 1), u"Pump\xD800",
      u"Pump\xDC00",                 u"\xDC00\xD800x",          std::u16string(u"\xD83D", 1),
  };
  // Each name is refused as both a category and an event with E_INVALIDARG, and the caller's 0
  // identifier is left as it was.
  for (const std::u16string& name : refused) {
    SCOPED_TRACE(testing::PrintToString(std::vector<int>(name.begin(), name.end())));
    LONG id = 0;
    EXPECT_EQ(AddCategory(name, &id), E_INVALIDARG);
    EXPECT_EQ(id, 0);
    id = 0;
    EXPECT_EQ(AddEvent(cat, name, &id), E_INVALIDARG);
    EXPECT_EQ(id, 0);
  }
  LONG count = -1;
  EXPECT_EQ(server_->EnumCategories(nullptr, nullptr, nullptr, &count), S_OK);
  EXPECT_EQ(count, 1);

  // A pair is a character like any other; at the cut it goes whole.
  const std::u16string pair = u"\xD83D\xDE00";  // U+1F600
  LONG id = 0;
  EXPECT_EQ(AddCategory(u"Pump " + pair, &id), S_OK);
  // 254 units plus a two-unit pair makes 256 units: cutting at 255 would split the pair, so the
  // whole pair is dropped and 254 units remain.
  const std::u16string longName = std::u16string(254, u'a') + pair + u"b";
  LONG longId = 0;
  ASSERT_EQ(AddCategory(longName, &longId), S_OK);
  EXPECT_EQ(CategoryName(longId), std::u16string(254, u'a'));
  EXPECT_TRUE(IsStorableName(CategoryName(longId)));
  // After the cut, this differs from the previous name only past unit 254, so it is the same name
  // and gets the same identifier back.
  LONG again = 0;
  EXPECT_EQ(AddCategory(std::u16string(254, u'a') + pair + u"c", &again), S_OK);
  EXPECT_EQ(again, longId);
}

// Adding to a category that does not exist fails without touching the output, which keeps its 77.
TEST_F(CatalogueTest, EventsAndLookUps) {
  LONG ev = 77;
  EXPECT_EQ(AddEvent(4242, u"Start", &ev), kUnknownCategory);
  EXPECT_EQ(ev, 77);

  LONG pump = 0, valve = 0;
  ASSERT_EQ(AddCategory(u"Pump", &pump), S_OK);
  ASSERT_EQ(AddCategory(u"Valve", &valve), S_OK);
  struct Step {
    LONG cat;
    const char16_t* name;
    LONG wanted;
    HRESULT result;
    LONG id;
  };
  // Valve's first event is 1001 too, because each category counts its own. Pump's 1500 raises that
  // category's count, so "After" gets 1501, while a wanted 1001 or an existing name returns the
  // existing identifier.
  const Step steps[] = {
      {pump, u"Start", 0, S_OK, 1001},   {pump, u"Stop", 0, S_OK, 1002},
      {valve, u"Open", 0, S_OK, 1001},   // numbered within each category
      {pump, u"Other", 1001, S_OK, 1001}, {pump, u"Stop", 9, S_OK, 1002},
      {pump, u"Fault", 1500, S_OK, 1500}, {pump, u"After", 0, S_OK, 1501},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(kx::Utf16ToUtf8(s.name));
    LONG id = s.wanted;
    EXPECT_EQ(AddEvent(s.cat, s.name, &id), s.result);
    EXPECT_EQ(id, s.id);
  }
  // FindEvent2 takes a category identifier and FindEvent1 a category name. Both give 0 for an
  // unknown category or event.
  EXPECT_EQ(server_->catalogue().FindEvent2(pump, u"Stop"), 1002);
  EXPECT_EQ(server_->catalogue().FindEvent2(valve, u"Stop"), 0);
  EXPECT_EQ(server_->catalogue().FindEvent2(4242, u"Stop"), 0);
  EXPECT_EQ(server_->catalogue().FindEvent1(u"Valve", u"Open"), 1001);
  EXPECT_EQ(server_->catalogue().FindEvent1(u"Nope", u"Open"), 0);

  kx::BStr name;
  LONG nameId = -1;
  // An unknown category gives S_FALSE from CatID2Name but kUnknownCategory from Event2Name. An
  // unknown event in a known category gives S_FALSE.
  EXPECT_EQ(server_->CatID2Name(4242, name.Put(), &nameId), S_FALSE);
  EXPECT_EQ(server_->Event2Name(4242, 1001, name.Put(), &nameId), kUnknownCategory);
  EXPECT_EQ(server_->Event2Name(pump, 4242, name.Put(), &nameId), S_FALSE);
  EXPECT_EQ(server_->Event2Name(pump, 1500, name.Put(), &nameId), S_OK);
  EXPECT_EQ(name.view(), u"Fault");
  // The name id is 0 because AddEvent passed 0. The call after this one shows that both outputs
  // may be null.
  EXPECT_EQ(nameId, 0);
  EXPECT_EQ(server_->Event2Name(pump, 1500, nullptr, nullptr), S_OK);

  LONG* events = nullptr;
  BSTR* names = nullptr;
  LONG count = -1;
  // The arrays are allocated with CoTaskMem and each name is a BSTR. Every string and both arrays
  // are freed below, and the identifiers come back ascending.
  ASSERT_EQ(server_->EnumEvents(pump, &events, &names, nullptr, &count), S_OK);
  ASSERT_EQ(count, 4);
  const LONG want[] = {1001, 1002, 1500, 1501};
  for (LONG i = 0; i < count; ++i) {
    EXPECT_EQ(events[i], want[i]);
    SysFreeString(names[i]);
  }
  CoTaskMemFree(events);
  CoTaskMemFree(names);
  // A category that does not exist is an error, while a known category with no events gives S_OK
  // and a count of 0.
  EXPECT_EQ(server_->EnumEvents(4242, nullptr, nullptr, nullptr, &count), kUnknownCategory);
  LONG other = 0;
  ASSERT_EQ(AddCategory(u"Empty", &other), S_OK);
  EXPECT_EQ(server_->EnumEvents(other, nullptr, nullptr, nullptr, &count), S_OK);
  EXPECT_EQ(count, 0);
}

TEST_F(CatalogueTest, DisabledEventNameGives10D5) {
  LONG cat = 0, ev = 0;
  ASSERT_EQ(AddCategory(u"Pump", &cat), S_OK);
  ASSERT_EQ(AddEvent(cat, u"Start", &ev), S_OK);
  // FindEventById returns a mutable record, so the flag is set in memory without any write to a
  // database.
  server_->catalogue().FindEventById(cat, ev)->Disabled = true;
  LONG again = 0;
  EXPECT_EQ(AddEvent(cat, u"Start", &again), kNameExistsDisabled);
  EXPECT_EQ(again, ev);
}

TEST_F(CatalogueTest, EnumerationLeavesArraysOfAnEmptyCatalogue) {
  // Sentinel pointer values: with a count of 0 the outputs are not written, as the checks below
  // show.
  LONG* ids = reinterpret_cast<LONG*>(0x1234);
  BSTR* names = reinterpret_cast<BSTR*>(0x5678);
  LONG* nameIds = reinterpret_cast<LONG*>(0x9abc);
  LONG count = 99;
  EXPECT_EQ(server_->EnumCategories(&ids, &names, &nameIds, &count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ids, reinterpret_cast<LONG*>(0x1234));
  EXPECT_EQ(names, reinterpret_cast<BSTR*>(0x5678));
  EXPECT_EQ(nameIds, reinterpret_cast<LONG*>(0x9abc));

  LONG id = 0;
  // "B" gets 1001 with name id 7. "A" wants 1, which lies below 1000, so it is added disabled but
  // is still enumerated.
  ASSERT_EQ(AddCategory(u"B", &id, 7), S_OK);
  id = 1;
  ASSERT_EQ(AddCategory(u"A", &id), S_OK);
  EXPECT_EQ(server_->EnumCategories(nullptr, nullptr, nullptr, &count), S_OK);
  EXPECT_EQ(count, 2);
  // The names output is null: only the arrays asked for are filled. Order is by identifier: 1,
  // then 1001.
  ASSERT_EQ(server_->EnumCategories(&ids, nullptr, &nameIds, &count), S_OK);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 1001);
  EXPECT_EQ(nameIds[1], 7);
  CoTaskMemFree(ids);
  CoTaskMemFree(nameIds);
}

// The highest category loaded is 1500, so the next assigned is 1501. Category 1500's highest event
// is 2000, so its next event is 2001. The event of category 777 is left out because that category
// is not loaded.
TEST_F(CatalogueTest, LoadsTheProjectTables) {
  MakeProjectTables();
  ProjectCategory(1500, u"Pump");
  ProjectCategory(500, u"Tank", /*enabled=*/false);
  ProjectEvent(1500, 1001, u"Start");
  ProjectEvent(1500, 2000, u"Stop");
  ProjectEvent(777, 1001, u"Orphan");  // its category does not exist: dropped
  server_->catalogue().Load();

  EXPECT_EQ(server_->catalogue().FindCategory(u"Pump"), 1500);
  EXPECT_TRUE(server_->catalogue().FindCategoryById(500)->Disabled);
  EXPECT_FALSE(server_->catalogue().FindCategoryById(1500)->Disabled);
  EXPECT_EQ(server_->catalogue().FindEvent2(1500, u"Stop"), 2000);
  EXPECT_EQ(server_->catalogue().FindCategoryById(777), nullptr);
  LONG id = 0;
  EXPECT_EQ(AddCategory(u"New", &id), S_OK);
  EXPECT_EQ(id, 1501);
  id = 0;
  EXPECT_EQ(AddEvent(1500, u"Next", &id), S_OK);
  EXPECT_EQ(id, 2001);
  id = 0;
  EXPECT_EQ(AddCategory(u"Tank", &id), kNameExistsDisabled);
  EXPECT_EQ(id, 500);

  // Cleared, the catalogue keeps counting above its old maximum.
  server_->catalogue().Clear();
  EXPECT_EQ(server_->catalogue().FindCategory(u"Pump"), 0);
  id = 0;
  EXPECT_EQ(AddCategory(u"Pump", &id), S_OK);
  EXPECT_EQ(id, 1502);
}

// The real clock moved ahead, so that stamps of files written a moment ago
// count as settled.
class LaterClock final : public kx::EnvWrapper {
 public:
  // Installs itself as the process environment for its lifetime and restores the previous one in
  // its destructor, so it must not outlive the test.
  LaterClock() : kx::EnvWrapper(kx::Env::Default()) { previous_ = kx::Env::SetForTesting(this); }
  ~LaterClock() override { kx::Env::SetForTesting(previous_); }
  int64_t NowMicros() override { return target()->NowMicros() + offset; }
  // Starts ten seconds ahead of the real clock; tests raise it to pass the once-a-second limit.
  int64_t offset = 10'000'000;

 private:
  kx::Env* previous_;
};

// Another process (kxlog catalog) changes the project database while the
// server runs: the server takes the new records and flags without a restart,
// looking at most once a second unless an entry needs it now, and reads the
// database again only when it changed.
TEST_F(CatalogueTest, FollowsChangesOfTheProjectDatabase) {
  LaterClock clock;
  MakeProjectTables();
  ProjectCategory(1500, u"Pump");
  ProjectEvent(1500, 1001, u"Start");
  server_->catalogue().Load();
  const CategoryRecord* pump = server_->catalogue().FindCategoryById(1500);
  ASSERT_NE(pump, nullptr);
  // A forced look at an unchanged file returns false and reloads nothing.
  EXPECT_FALSE(server_->catalogue().Follow(/*force=*/true));  // unchanged

  // The writes below may fall into the clock tick of the stamp taken at the
  // load, which the moved clock no longer guards: a distinct modification
  // time stands for a later tick.
  int touches = 0;
  // Each call sets both times on the project file to a new whole second, so every batch of writes
  // has a stamp distinct from the one taken at load.
  auto touched = [&] {
    const struct timespec t[2] = {{1577836800 + ++touches, 0}, {1577836800 + touches, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, kx::Utf16ToUtf8(project_).c_str(), t, 0), 0);
  };
  ProjectEvent(1500, 1002, u"Stop");
  ProjectCategory(1600, u"Valve");
  Exec(project_, u"UPDATE TlogCategories SET Enabled = 0 WHERE CatID = 1500");
  touched();
  // An unforced look within a second of the last returns false, and the new event stays invisible.
  EXPECT_FALSE(server_->catalogue().Follow(/*force=*/false));  // asked a moment ago
  EXPECT_EQ(server_->catalogue().FindEventById(1500, 1002), nullptr);
  // Advancing 1.5 s passes the limit, so the next unforced look reads the changed file.
  clock.offset += 1'500'000;
  EXPECT_TRUE(server_->catalogue().Follow(/*force=*/false));
  // Records are updated in place: a pointer taken before the reload stays valid and shows the new
  // Enabled flag.
  EXPECT_EQ(server_->catalogue().FindCategoryById(1500), pump);  // the same record, kept
  EXPECT_TRUE(pump->Disabled);
  EXPECT_EQ(server_->catalogue().FindEvent2(1500, u"Stop"), 1002);
  EXPECT_EQ(server_->catalogue().FindCategory(u"Valve"), 1600);
  EXPECT_FALSE(server_->catalogue().Follow(/*force=*/true));

  Exec(project_, u"UPDATE TlogCategories SET Enabled = 1 WHERE CatID = 1500");
  touched();
  // A forced look reads at once, whatever the clock.
  EXPECT_TRUE(server_->catalogue().Follow(/*force=*/true));
  EXPECT_FALSE(pump->Disabled);
}

// Identifiers enter the catalogue only when they fit 32 bits: a cut one
// would name another category, and its events would land there.
TEST_F(CatalogueTest, ProjectRowsWhoseNumbersDoNotFitAreLeftOut) {
  MakeProjectTables();
  ProjectCategory(1001, u"Pump");
  ProjectCategory(int64_t{1} << 32 | 1001, u"Wide");      // would be cut to 1001
  ProjectCategory(int64_t{2147483648}, u"JustAbove");     // would be cut to INT32_MIN
  ProjectCategory(-int64_t{2147483649}, u"JustBelow");
  ProjectEvent(1001, 1001, u"Start");
  ProjectEvent(int64_t{1} << 32 | 1001, 1002, u"WideEvent");
  ProjectEvent(1001, int64_t{1} << 32 | 1001, u"WideId");
  {
    // Its identifier 1500 fits, but a TextID of 2^40 does not, so the whole category is left out.
    const Value p[] = {int64_t{1500}, std::u16string(u"WideText"), int64_t{1} << 40, int64_t{1}};
    Exec(project_, u"INSERT INTO TlogCategories VALUES(?, ?, ?, ?)", p);
  }
  server_->catalogue().Load();

  LONG count = -1;
  LONG* ids = nullptr;
  // Of the five categories written, only Pump fits 32 bits in every number, and the events that
  // refer to wide numbers are dropped with it.
  ASSERT_EQ(server_->EnumCategories(&ids, nullptr, nullptr, &count), S_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ids[0], 1001);
  CoTaskMemFree(ids);
  EXPECT_EQ(CategoryName(1001), u"Pump");
  EXPECT_EQ(server_->catalogue().FindEvent2(1001, u"Start"), 1001);
  EXPECT_EQ(server_->catalogue().FindEvent2(1001, u"WideEvent"), 0);
  EXPECT_EQ(server_->catalogue().FindEvent2(1001, u"WideId"), 0);
  EXPECT_EQ(server_->catalogue().FindCategory(u"WideText"), 0);
}

// At the top of the identifiers nothing more is assigned: S_FALSE, and the
// caller's 0 stays; a wanted identifier still goes in.
TEST_F(CatalogueTest, AssigningStopsAtTheTop) {
  MakeProjectTables();
  ProjectCategory(2147483647, u"Top");
  ProjectEvent(2147483647, 2147483647, u"TopEvent");
  server_->catalogue().Load();
  LONG id = 0;
  // Nothing lies above INT32_MAX: S_FALSE, id stays 0, and no record is made. The same holds for
  // events of a category whose highest event is at the top.
  EXPECT_EQ(AddCategory(u"New", &id), S_FALSE);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(server_->catalogue().FindCategory(u"New"), 0);
  id = 0;
  EXPECT_EQ(AddEvent(2147483647, u"NewEvent", &id), S_FALSE);
  EXPECT_EQ(id, 0);
  // A wanted identifier needs no counter, so it is still accepted.
  id = 1200;
  EXPECT_EQ(AddCategory(u"Wanted", &id), S_OK);
  EXPECT_EQ(id, 1200);
  EXPECT_EQ(CategoryName(2147483647), u"Top");
}

// The counter never starts below 1000: with only 500 loaded, the first assigned is 1001.
TEST_F(CatalogueTest, LoadedCategoriesBelowTheCounterDoNotRaiseIt) {
  MakeProjectTables();
  ProjectCategory(500, u"Tank");
  server_->catalogue().Load();
  LONG id = 0;
  EXPECT_EQ(AddCategory(u"New", &id), S_OK);
  EXPECT_EQ(id, 1001);
}

// Load on a path that does not exist loads nothing and does not create the file.
TEST_F(CatalogueTest, MissingProjectDatabaseLoadsNothing) {
  server_->settings.ProjectDatabasePath = project_ + u".missing";
  server_->catalogue().Load();
  LONG count = -1;
  EXPECT_EQ(server_->EnumCategories(nullptr, nullptr, nullptr, &count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(std::filesystem::exists(kx::Utf16ToUtf8(project_ + u".missing")));
}

TEST_F(CatalogueTest, SavesEnabledFlags) {
  MakeProjectTables();
  ProjectCategory(1500, u"Pump");
  ProjectEvent(1500, 1001, u"Start");
  // The flags are written straight to the project tables, without a Load first. Each check reads
  // through a fresh connection.
  server_->catalogue().SaveCategoryEnabled(1500, VARIANT_FALSE);
  server_->catalogue().SaveEventEnabled(1500, 1001, VARIANT_FALSE);
  EXPECT_EQ(Int(Rows(project_, u"SELECT Enabled FROM TlogCategories")[0][0]), 0);
  EXPECT_EQ(Int(Rows(project_, u"SELECT Enabled FROM TlogEvents")[0][0]), 0);
  server_->catalogue().SaveCategoryEnabled(1500, VARIANT_TRUE);
  EXPECT_EQ(Int(Rows(project_, u"SELECT Enabled FROM TlogCategories")[0][0]), 1);
}

// The project database belongs to the runtime: loading the catalogue and
// writing the Enabled flags leave its journal mode as the runtime made it.
TEST_F(CatalogueTest, ProjectDatabaseKeepsItsJournalMode) {
  // Made through plain SQLite, so the file keeps its default journal mode.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(kx::Utf16ToUtf8(project_).c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE TlogCategories(CatID INTEGER PRIMARY KEY, Name TEXT,"
                         " TextID INTEGER, Enabled INTEGER);"
                         "CREATE TABLE TlogEvents(Event INTEGER, CatID INTEGER, Name TEXT,"
                         " TextID INTEGER, Enabled INTEGER);"
                         "INSERT INTO TlogCategories VALUES(1500, 'Pump', 0, 1);"
                         "INSERT INTO TlogEvents VALUES(1001, 1500, 'Start', 0, 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  server_->catalogue().Load();
  server_->catalogue().SaveCategoryEnabled(1500, VARIANT_FALSE);
  server_->catalogue().SaveEventEnabled(1500, 1001, VARIANT_FALSE);

  ASSERT_EQ(sqlite3_open(kx::Utf16ToUtf8(project_).c_str(), &db), SQLITE_OK);
  std::string mode, enabled;
  // Appends the first column of each row, writing NULL for a null value. Both Enabled values
  // therefore join into one string.
  auto text = [](void* out, int, char** values, char**) {
    *static_cast<std::string*>(out) += values[0] ? values[0] : "NULL";
    return 0;
  };
  sqlite3_exec(db, "PRAGMA journal_mode", text, &mode, nullptr);
  sqlite3_exec(db, "SELECT Enabled FROM TlogCategories UNION ALL SELECT Enabled FROM TlogEvents",
               text, &enabled, nullptr);
  sqlite3_close(db);
  // The mode is still "delete" and no WAL file exists, so neither Load nor the saves switched the
  // file to WAL.
  EXPECT_EQ(mode, "delete");
  EXPECT_EQ(enabled, "00");
  EXPECT_FALSE(std::filesystem::exists(kx::Utf16ToUtf8(project_) + "-wal"));
}

TEST_F(CatalogueTest, IdentifierLayoutCopies) {
  // In this layout, every addition at run time writes its row to the logbook at once, carrying the
  // catalogue identifier and the given TextID.
  MakeLogbook(/*withNames=*/false);
  LONG pump = 0, ev = 0, empty = 0;
  ASSERT_EQ(AddCategory(u"Pump", &pump, 12), S_OK);
  ASSERT_EQ(AddEvent(pump, u"Start", &ev, 13), S_OK);
  // Added at run time: written at once, one row each.
  auto cats = Rows(logbook_, u"SELECT CatID, Name, TextID FROM Categories");
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(Int(cats[0][0]), pump);
  EXPECT_EQ(Int(cats[0][2]), 12);
  auto evs = Rows(logbook_, u"SELECT Event, CatID, Name, TextID FROM Events");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(Int(evs[0][1]), pump);
  EXPECT_EQ(Text(evs[0][2]), u"Start");

  // A full copy into a logbook that has categories already adds nothing.
  ASSERT_EQ(AddCategory(u"Empty", &empty), S_OK);
  Exec(logbook_, u"DELETE FROM Events");
  // The full copy skips a logbook whose Categories table has rows, so the emptied Events table
  // stays empty.
  server_->catalogue().SyncByIds(nullptr, nullptr);
  EXPECT_EQ(Rows(logbook_, u"SELECT * FROM Events").size(), 0u);

  // Into an empty one: the categories with events, and their events.
  Exec(logbook_, u"DELETE FROM Categories");
  // Into an empty logbook, only categories that have events are copied: "Empty" has none and is
  // not written.
  server_->catalogue().SyncByIds(nullptr, nullptr);
  cats = Rows(logbook_, u"SELECT CatID FROM Categories");
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(Int(cats[0][0]), pump);
  EXPECT_EQ(Rows(logbook_, u"SELECT * FROM Events").size(), 1u);
  EXPECT_FALSE(server_->catalogue().writeFailed());
}

// Loading from the project database fills the catalogue without writing to the current
// identifier-layout logbook.
TEST_F(CatalogueTest, IdentifierLayoutWritesNothingWhileLoading) {
  MakeProjectTables();
  ProjectCategory(1500, u"Pump");
  ProjectEvent(1500, 1001, u"Start");
  MakeLogbook(/*withNames=*/false);
  server_->catalogue().Load();
  EXPECT_EQ(Rows(logbook_, u"SELECT * FROM Categories").size(), 0u);
}

TEST_F(CatalogueTest, NameLayoutCopiesNamesTextsAndRowIds) {
  FakeTextServer texts;
  texts.keys = {{12, u"CAT_PUMP"}, {13, u"EV_START"}};
  texts.texts = {{12, u"Pumpe"}};  // 13 has a key but no text
  // Key 12 has a text and key 13 has only a key. The server gets a raw pointer and keeps it until
  // the reset at the end.
  server_->SetTextServer(&texts);
  MakeLogbook(/*withNames=*/true);
  // Quotes, a percent sign and units outside ASCII check that names reach both tables unchanged.
  const std::u16string odd = u"O'Brien's 100% \"Pumpe\" \x00C4\x00DF\x4E2D";
  LONG pump = 0, ev = 0;
  ASSERT_EQ(AddCategory(odd, &pump, 12), S_OK);
  ASSERT_EQ(AddEvent(pump, odd, &ev, 13), S_OK);

  auto cats = Rows(logbook_, u"SELECT ID, Name, CatTextName, CatText FROM Categories");
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(Text(cats[0][1]), odd);
  EXPECT_EQ(Text(cats[0][2]), u"CAT_PUMP");
  EXPECT_EQ(Text(cats[0][3]), u"Pumpe");
  auto evs = Rows(logbook_, u"SELECT ID, CatID, Name, EventTextName, EventText FROM Events");
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(Int(evs[0][1]), Int(cats[0][0]));
  EXPECT_EQ(Text(evs[0][2]), odd);
  // With no text for 13, the event text is written as "@" followed by its key.
  EXPECT_EQ(Text(evs[0][4]), u"@EV_START");

  // DbId holds the logbook's AUTOINCREMENT row ID, kept apart from the catalogue identifier that
  // FindEvent1 still returns.
  CategoryRecord* c = server_->catalogue().FindCatIdx(odd);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->DbId, Int(cats[0][0]));
  EXPECT_EQ(server_->catalogue().FindEventIdx(c->DbId, odd)->DbId, Int(evs[0][0]));
  EXPECT_EQ(server_->catalogue().FindEvent1(odd, odd), ev);

  // A new logbook: the identifiers are forgotten and fetched anew by the full
  // copy, which writes both tables.
  server_->catalogue().ResetDbIds();
  EXPECT_EQ(c->DbId, 0);
  Exec(logbook_, u"DELETE FROM Events");
  Exec(logbook_, u"DELETE FROM Categories");
  server_->catalogue().SyncByNames(false, nullptr, nullptr);
  cats = Rows(logbook_, u"SELECT ID FROM Categories");
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(c->DbId, Int(cats[0][0]));
  EXPECT_NE(server_->catalogue().FindEventIdx(c->DbId, odd)->DbId, 0);
  EXPECT_FALSE(server_->catalogue().writeFailed());
  server_->SetTextServer(nullptr);
}

TEST_F(CatalogueTest, FailedCopyIsReportedAndRemembered) {
  // Loads the message texts, so the report written to the runtime log contains the expected
  // wording.
  InitReporting(u"LogServer", 0);  // the module's message texts
  // A logbook without the catalogue tables.
  Exec(logbook_, u"CREATE TABLE Logbook(ID INTEGER)");
  server_->settings.CurrentPath = logbook_;
  LONG id = 0;
  // Writing to the logbook fails, yet the addition succeeds: the record stays in memory,
  // writeFailed is set and the logbook error is kOpenFailed.
  ASSERT_EQ(AddCategory(u"Pump", &id), S_OK);  // the record is kept
  EXPECT_TRUE(server_->catalogue().writeFailed());
  EXPECT_EQ(server_->logbook().error(), kxls::LogbookError::kOpenFailed);
  const std::string expected = "could not be saved in \"" + (dir_ / "Logbook.KXL").string();
  EXPECT_NE(runtimeLog_.Text().find(expected), std::string::npos) << runtimeLog_.Text();
  EXPECT_EQ(server_->catalogue().FindCategory(u"Pump"), id);
  // Undoes InitReporting, so later tests start without reporting set up.
  ResetReportingForTesting();
}

}  // namespace
}  // namespace kxls
