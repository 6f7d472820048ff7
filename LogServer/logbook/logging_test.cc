// Writing entries through IKXLogging: who wrote an entry, the batch form,
// text keys in both layouts, the cuts to the columns, switching categories
// and events on and off, the once-only failure reports, and many writers
// while the logbook changes under them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/server_object.h"
#include "kx/bstr.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
#include "logbook/entry_user.h"
#include "runtime/user_server.h"
#include "sealing/seal_service.h"
#include "sealing/seals_table.h"
#include "seal/key_file.h"
#include "logbook/testing/logbook_fixture.h"
#include "runtime/async_value_writer.h"
#include "runtime/testing/fake_client_info.h"
#include "runtime/testing/fake_kernel.h"
#include "runtime/kernel_link.h"
#include "testing/status_assert.h"

namespace kxls {
namespace {

using kxtest::Engine;
namespace fs = std::filesystem;

// What a store answers for a row it refuses (DB_E_INTEGRITYVIOLATION), and
// with it the Log call that wrote the row.
const HRESULT kRefused = static_cast<HRESULT>(0x80040E2Fu);

// ---------------------------------------------------------------- fakes

class FakeUserServer final : public IKXUserServer {
 public:
  // Maps a user name to its full name. A name not in the map gets S_FALSE and a null output, which
  // the cases read as a user the user server does not know.
  std::map<std::u16string, std::u16string> fullNames;

  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constants and nothing is deleted: the fake lives in the fixture and is handed
  // to the server as a raw pointer.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT UserExists(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT EnumUsers(BSTR**, LONG*) override { return E_NOTIMPL; }
  HRESULT AddUser(BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT RemoveUser(BSTR) override { return E_NOTIMPL; }
  HRESULT GetFullUserName(BSTR user, BSTR* full) override {
    *full = nullptr;
    auto it = fullNames.find(std::u16string(kx::AsView(user)));
    if (it == fullNames.end()) return S_FALSE;
    *full = kx::BStr(it->second).Detach();
    return S_OK;
  }
};

// A text server that answers as the runtime's does: keys without "@",
// "@KEY|params" prepared to "$<n>|params", references resolved one level
// with %1..%9 filled from the parameters. Records the languages asked for.
class FakeTextServer final : public IKXTextServer2 {
 public:
  // texts maps a number to its body, with %1..%9 as parameter places. keys maps the same numbers
  // to key names, matched ignoring case. languages gathers every language asked for, so a test can
  // check that only HistoryLCID was used.
  std::map<LONG, std::u16string> texts, keys;
  std::set<LONG> languages;

  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTextById(LONG, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetGroupText(LONG, BSTR, LONG, LONG, BSTR*, LONG*) override { return E_NOTIMPL; }
  HRESULT AddText(LONG, LONG, BSTR, LONG, BSTR) override { return E_NOTIMPL; }
  // Only the part before the first "|" is examined, or the whole text when it has none. "@KEY"
  // looks up the key's number, and "$<n>" takes n without checking texts. For example, "@msg|$A"
  // with keys {17: "MSG"} gives id 17 and reference "$17|$A".
  HRESULT PrepareTextReference(LONG language, BSTR text, LONG, BSTR* reference,
                               LONG* id) override {
    languages.insert(language);
    *reference = nullptr;
    *id = 0;
    std::u16string_view t = kx::AsView(text);
    const size_t bar = std::min(t.find(u'|'), t.size());
    std::u16string_view head = t.substr(0, bar);
    LONG n = 0;
    if (!head.empty() && head[0] == u'@') n = NumberOfKey(head.substr(1));
    if (!head.empty() && head[0] == u'$') n = NumberOf(head.substr(1));
    // Zero covers every miss: no "@" or "$", an unknown key, or digits that do not parse. The
    // answer is S_FALSE with a null reference and id 0.
    if (n == 0) return S_FALSE;
    *id = n;
    *reference = kx::BStr(u"$" + kx::Utf8ToUtf16(std::to_string(n)) + std::u16string(t.substr(bar)))
                     .Detach();
    return S_OK;
  }
  HRESULT LookupTextKey(BSTR, LONG, LONG*) override { return E_NOTIMPL; }
  // The text is split at each "|$". The first part is the reference and the rest are parameters 1,
  // 2 and so on. For example, "$17|$A|$B" gives parts "$17", "A" and "B", and body "Tank %1 at %2"
  // becomes "Tank A at B".
  HRESULT ResolveText(LONG language, BSTR text, LONG, BSTR* result) override {
    languages.insert(language);
    *result = nullptr;
    std::u16string_view t = kx::AsView(text);
    std::vector<std::u16string_view> parts;
    size_t pos = 0;
    // The search steps past both units of "|$", so "$17|$$5" splits into "$17" and "$5". The
    // second part is then itself a reference to text 5.
    for (size_t next; (next = t.find(u"|$", pos)) != std::u16string_view::npos; pos = next + 2) {
      parts.push_back(t.substr(pos, next - pos));
    }
    parts.push_back(t.substr(pos));
    std::u16string body;
    // A head that looks like a reference but is unknown, such as "$99", fails with S_FALSE. A head
    // that is no reference at all, such as "plain", comes back whole.
    if (!TextOf(parts[0], &body)) {
      if (IsReference(parts[0])) return S_FALSE;
      *result = kx::BStr(t).Detach();  // not a reference: itself
      return S_OK;
    }
    std::u16string out;
    for (size_t i = 0; i < body.size(); ++i) {
      // A place whose number has no part emits nothing, so "@MSG" alone gives "Tank  at ". A "%"
      // not followed by 1..9 is copied as it is.
      if (body[i] == u'%' && i + 1 < body.size() && body[i + 1] >= u'1' && body[i + 1] <= u'9') {
        const size_t p = static_cast<size_t>(body[i + 1] - u'0');
        if (p < parts.size()) {
          std::u16string param;
          // A parameter that is itself a reference resolves one level, so "$5" becomes "Pump".
          // Anything else is used literally, so "@5" stays "@5" because no key is named "5".
          out += TextOf(parts[p], &param) ? param : std::u16string(parts[p]);
        }
        // Skips the digit that followed "%".
        ++i;
      } else {
        out += body[i];
      }
    }
    *result = kx::BStr(out).Detach();
    return S_OK;
  }
  HRESULT GetLanguage(LONG*) override { return E_NOTIMPL; }
  HRESULT SetLanguage(LONG) override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  // Gives the key name for an id, or S_FALSE with a null key when the id has none, such as text 8.
  // max is always 0.
  HRESULT GetTextKeyById(LONG id, LONG* max, BSTR* key) override {
    *max = 0;
    *key = nullptr;
    auto it = keys.find(id);
    if (it == keys.end()) return S_FALSE;
    *key = kx::BStr(it->second).Detach();
    return S_OK;
  }

 private:
  // Accepts 1 to 9 decimal digits. At most nine digits keep n below 10^9, inside a 32-bit LONG.
  // Empty input or any other unit gives 0, so "$0" and "$77x" are no numbers.
  static LONG NumberOf(std::u16string_view digits) {
    if (digits.empty() || digits.size() > 9) return 0;
    LONG n = 0;
    for (char16_t c : digits) {
      if (c < u'0' || c > u'9') return 0;
      n = n * 10 + (c - u'0');
    }
    return n;
  }
  // A reference is "@" followed by anything, or "$" followed by a valid nonzero number. A lone "@"
  // or "$" does not count.
  static bool IsReference(std::u16string_view head) {
    return head.size() > 1 && (head[0] == u'@' || (head[0] == u'$' && NumberOf(head.substr(1))));
  }
  // The keys are scanned in number order, and the first key equal ignoring case wins. No match
  // gives 0.
  LONG NumberOfKey(std::u16string_view key) const {
    for (const auto& [n, k] : keys) {
      if (kx::EqualsIgnoreCase(k, key)) return n;
    }
    return 0;
  }
  // The text of "$<n>" or "@key"; false for anything else or an unknown one.
  bool TextOf(std::u16string_view ref, std::u16string* text) const {
    LONG n = 0;
    if (ref.size() > 1 && ref[0] == u'$') n = NumberOf(ref.substr(1));
    if (ref.size() > 1 && ref[0] == u'@') n = NumberOfKey(ref.substr(1));
    auto it = texts.find(n);
    if (it == texts.end()) return false;
    *text = it->second;
    return true;
  }
};

// ---------------------------------------------------------------- arguments

class Variant {
 public:
  // VariantClear in the destructor frees whatever the test put in, including arrays handed over by
  // Hold and nested VARIANTs.
  Variant() { VariantInit(&v_); }
  ~Variant() { VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT* get() { return &v_; }

 private:
  VARIANT v_;
};

// Builds a zero-based one-dimensional array and copies the values straight into pvData. T must
// have the element size of vt; "events as doubles" relies on this with VT_R8 and double.
template <typename T>
SAFEARRAY* Vector(VARTYPE vt, const std::vector<T>& values) {
  SAFEARRAY* a = SafeArrayCreateVector(vt, 0, static_cast<uint32_t>(values.size()));
  std::copy(values.begin(), values.end(), static_cast<T*>(a->pvData));
  return a;
}
SAFEARRAY* Longs(const std::vector<LONG>& v) { return Vector(VT_I4, v); }
SAFEARRAY* Dates(const std::vector<DATE>& v) { return Vector(VT_DATE, v); }
// Each element gets a BSTR of its own that the array owns. It is freed when the array is destroyed
// through VariantClear.
SAFEARRAY* Strings(const std::vector<std::u16string>& values) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, static_cast<uint32_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    static_cast<BSTR*>(a->pvData)[i] = kx::BStr(values[i]).Detach();
  }
  return a;
}
// v takes the array as VT_ARRAY | elem.
void Hold(VARIANT* v, VARTYPE elem, SAFEARRAY* a) {
  // Anything v held before is freed first. v then owns a, so the caller must not destroy a.
  VariantClear(v);
  v->vt = VT_ARRAY | elem;
  v->parray = a;
}
void HoldString(VARIANT* v, std::u16string_view s) {
  VariantClear(v);
  v->vt = VT_BSTR;
  v->bstrVal = kx::BStr(s).Detach();
}

// The batch argument: an array of VARIANTs whose elements the test sets.
class BatchArg {
 public:
  // The elements start as VT_EMPTY because the new array is zero-filled, and an element the test
  // never sets counts as absent. The tests use 0 categories, 1 events, 2 time stamps, 3 texts, 4
  // Param1, 5 Param2, 6 user and 7 machine.
  explicit BatchArg(uint32_t elements) {
    arg_.get()->vt = VT_ARRAY | VT_VARIANT;
    arg_.get()->parray = SafeArrayCreateVector(VT_VARIANT, 0, elements);
  }
  // Not bounds-checked: i must be below the element count given to the constructor.
  VARIANT* operator[](size_t i) { return &static_cast<VARIANT*>(arg_.get()->parray->pvData)[i]; }
  BatchArg& Ids(size_t i, const std::vector<LONG>& v) { return Set(i, VT_I4, Longs(v)); }
  BatchArg& Names(size_t i, const std::vector<std::u16string>& v) {
    return Set(i, VT_BSTR, Strings(v));
  }
  BatchArg& Stamps(size_t i, const std::vector<DATE>& v) { return Set(i, VT_DATE, Dates(v)); }
  BatchArg& String(size_t i, std::u16string_view s) {
    HoldString((*this)[i], s);
    return *this;
  }
  // Replaces element i and frees any array it held. The VARIANT's type comes from elem, not from
  // the array, which lets the malformed cases make the two disagree.
  BatchArg& Set(size_t i, VARTYPE elem, SAFEARRAY* a) {
    Hold((*this)[i], elem, a);
    return *this;
  }
  VARIANT* get() { return arg_.get(); }

 private:
  Variant arg_;
};

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// A long text as its runs: "@1k3999" is "@" and 3999 "k"; any unit outside
// ASCII shows as "?", so a half surrogate pair shows too.
std::string Runs(const std::u16string& s) {
  std::string out;
  // Counts each run of equal units, so u"aab" gives "a2b1". A TextID cut to 255 shows as
  // "$131|1$1x251": 4 units and then 251 x.
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && s[j] == s[i]) ++j;
    out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    out += std::to_string(j - i);
    i = j;
  }
  return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search restarts one past the last hit, so overlapping occurrences count too.
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// How the runtime log shows a coded message's identifier.
std::string CodeSuffix(uint32_t id) {
  // The identifier is printed as a signed 32-bit number, so a code with its top bit set appears
  // negative.
  return " (Error: " + std::to_string(static_cast<int32_t>(id)) + ")";
}

// These are the message identifiers the ErrorState tests expect in the runtime log: one for a
// logbook that cannot be opened, and one for an entry that cannot be saved.
constexpr uint32_t kCannotCreateDb = 0xE073007F;
constexpr uint32_t kEntryNotSaved = 0xE0730073;
// The logbook name the tests treat as the current day's. Tests that move the clock name the later
// logbooks themselves.
constexpr const char16_t* kToday = u"2026-12-12";

// ---------------------------------------------------------------- fixture

class LoggingFixture : public kxtest::LogbookFixture {
 protected:
  // Stops when the base fixture skipped or failed, so the client table and user server are never
  // installed on a fixture that was not built.
  void SetUp() override {
    LogbookFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Keyed by client identifier. The cases show that cookie 5 finds 0x08000005, while a cookie
    // with a top bit set is looked up as it is.
    clients_.clients = {
        {0x08000005, {u"operator", u"hmi-2"}},   // cookie 5
        {0x08000006, {u"op\x01" u"er", u"hmi-3"}},  // cookie 6: a control character
        {0x08000007, {u"low", u"m-low"}},        // cookie 7
        {0x01000007, {u"top", u"m-top"}},        // a cookie with a top bit set
        {0x81000005, {u"remote", u"far-1"}},
    };
    users_.fullNames = {{u"anna", u"Anna Berg"}, {u"long", Repeat(u'F', 60)}};
    // Both fakes belong to the fixture. TearDown unhooks them, and the text server too, before the
    // base fixture goes, so the server keeps no pointer to them.
    server_->kernelLink().SetClientInfo(kx::ComPtr<IKXClientInfo>(&clients_));
    SetUserServerForTesting(&users_);
  }
  void TearDown() override {
    if (server_) {
      server_->kernelLink().SetClientInfo(nullptr);
      server_->SetTextServer(nullptr);
    }
    SetUserServerForTesting(nullptr);
    LogbookFixture::TearDown();
  }

  HRESULT LogBatch(BatchArg& batch, ULONG cookie = 0) {
    // Every single-entry argument is zero or null, so only the batch VARIANT carries entries.
    return server_->Log(cookie, 0, 0, 0, nullptr, nullptr, 0, batch.get());
  }
  // Makes today's logbook refuse an entry whose Param1 is "bad".
  void RefuseParam1Bad() {
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(kToday), false, &db));
    // The server engine gets a check constraint on the day's table, and the file engine a trigger
    // that aborts the insert. Either way only a row whose Param1 is "bad" is refused. The table
    // must already exist, which is why callers log an entry first.
    ASSERT_KX_OK(db->Execute(Server()
                                 ? u"ALTER TABLE \"Logbook#2026-12-12\" ADD CONSTRAINT refuse "
                                   u"CHECK (\"Param1\" IS DISTINCT FROM 'bad')"
                                 : u"CREATE TRIGGER refuse BEFORE INSERT ON Logbook WHEN "
                                   u"NEW.Param1 = 'bad' BEGIN SELECT RAISE(ABORT, 'bad'); END"));
  }
  // Entries of today's logbook; none when it was never created.
  size_t StoredToday() { return LogbookExists(kToday) ? Count(kToday) : 0; }
  std::vector<kxdb::Row> Today(std::u16string_view columns) { return Entries(kToday, columns); }

  // The runtime log written since mark (a size of Text()).
  size_t LogMark() { return runtimeLog_.Text().size(); }
  // The runtime log only grows, so the text past a mark taken with LogMark is what was written
  // since.
  std::string LogSince(size_t mark) { return runtimeLog_.Text().substr(mark); }

  // Every logbook of the test: the file names without ".KXL", or the
  // server's entry tables without "Logbook#".
  std::vector<std::u16string> Logbooks() {
    std::vector<std::u16string> names;
    // The file engine lists the .KXL files under Logs. The server engine lists tables named
    // "Logbook#..." and drops that 8-unit prefix.
    if (!Server()) {
      for (const auto& e : fs::directory_iterator(dir_ / "Logs")) {
        if (e.path().extension() == ".KXL") names.push_back(kx::Utf8ToUtf16(e.path().stem().string()));
      }
      return names;
    }
    std::unique_ptr<kxdb::Connection> db;
    EXPECT_KX_OK(kxdb::OpenStore(StoreOf(u""), false, &db));
    std::vector<kxdb::Row> rows;
    if (db) {
      EXPECT_KX_OK(
          db->Query(u"SELECT CAST(tablename AS text) FROM pg_tables WHERE tablename LIKE "
                    u"'Logbook#%'",
                    {}, &rows));
    }
    for (const kxdb::Row& r : rows) names.push_back(Text(r[0]).substr(8));
    return names;
  }

  kxtest::FakeClientInfo clients_;
  FakeUserServer users_;
  FakeTextServer texts_;
};

// ---------------------------------------------------------------- users

struct UserCase {
  // what names the case in the trace. loggedOn is set before the entry and loggedOnAfter is
  // expected after it. trace is the user-name report expected, or empty when the runtime log must
  // hold none.
  const char* what;
  bool tracking = true;  // SingleStationUserTracking
  bool fullNames = false;  // StoreFullUserName
  std::u16string systemUser = u"System";
  std::u16string loggedOn{};  // before the entry
  ULONG cookie = 0;
  LONG category = 5, event = 1;
  // How the VARIANT argument is built: kNone leaves it empty, kPair is a two-string array,
  // kPairWithNull has a null second element, kThreeStrings has one string too many, and kString is
  // a single BSTR.
  enum Arg { kNone, kPair, kPairWithNull, kThreeStrings, kString } arg = kNone;
  std::u16string a0{}, a1{};  // the pair's elements, or the string
  std::u16string user{}, machine{};  // stored
  std::u16string loggedOnAfter{};
  std::string trace{};  // the user-name trace expected, empty for none
};

class EntryUsers : public LoggingFixture {};

TEST_P(EntryUsers, TheFirstRuleThatAppliesChoosesUserAndMachine) {
  using A = UserCase;
  // The prefix of the report written when a user name holds a control character. It is followed by
  // the cookie's low part, the machine in parentheses, the raw name and the position number of the
  // rule that supplied the name.
  const std::string kTrace = "Logbook Username defekt(LOGBOOK_EVENTS:";
  // The rules are tried in order: a two-string pair, then the logged-on user on this computer when
  // tracking is on, then the client found by cookie, then the system user. Category 60 event 1 is
  // a log-on and event 2 a log-off. An empty first pair element falls through to the system user
  // while the pair's machine is kept.
  const std::vector<UserCase> cases = {
      {.what = "a pair of strings gives user and machine", .arg = A::kPair, .a0 = u"anna",
       .a1 = u"pc7", .user = u"anna", .machine = u"pc7"},
      {.what = "the pair is cut to 50 and 100", .arg = A::kPair, .a0 = Repeat(u'u', 300),
       .a1 = Repeat(u'm', 150), .user = Repeat(u'u', 50), .machine = Repeat(u'm', 100)},
      {.what = "a pair on log-on sets the logged-on user", .category = 60, .event = 1,
       .arg = A::kPair, .a0 = u"anna", .a1 = u"pc7", .user = u"anna", .machine = u"pc7",
       .loggedOnAfter = u"anna"},
      {.what = "without tracking a pair on log-on remembers nothing", .tracking = false,
       .category = 60, .event = 1, .arg = A::kPair, .a0 = u"anna", .a1 = u"pc7",
       .user = u"anna", .machine = u"pc7"},
      {.what = "a pair on log-off empties the logged-on user", .loggedOn = u"bert",
       .category = 60, .event = 2, .arg = A::kPair, .a0 = u"anna", .a1 = u"pc7",
       .user = u"anna", .machine = u"pc7"},
      {.what = "the user server's full name replaces the user", .fullNames = true,
       .arg = A::kPair, .a0 = u"anna", .a1 = u"pc7", .user = u"Anna Berg", .machine = u"pc7"},
      {.what = "a user the user server does not know stays", .fullNames = true, .arg = A::kPair,
       .a0 = u"zoe", .a1 = u"pc7", .user = u"zoe", .machine = u"pc7"},
      {.what = "a full name is cut to 50", .fullNames = true, .arg = A::kPair, .a0 = u"long",
       .a1 = u"pc7", .user = Repeat(u'F', 50), .machine = u"pc7"},
      {.what = "a pair with a null element is no pair", .cookie = 5, .arg = A::kPairWithNull,
       .a0 = u"anna", .user = u"operator", .machine = u"hmi-2"},
      {.what = "three strings are no pair", .cookie = 5, .arg = A::kThreeStrings, .a0 = u"anna",
       .a1 = u"pc7", .user = u"operator", .machine = u"hmi-2"},
      {.what = "the logged-on user comes before the client, on this computer",
       .loggedOn = u"bert", .cookie = 5, .user = u"bert", .machine = u"station1",
       .loggedOnAfter = u"bert"},
      {.what = "without tracking the logged-on user is not used", .tracking = false,
       .loggedOn = u"bert", .cookie = 5, .user = u"operator", .machine = u"hmi-2",
       .loggedOnAfter = u"bert"},
      {.what = "cookie 5 is client 0x08000005", .cookie = 5, .user = u"operator",
       .machine = u"hmi-2"},
      {.what = "cookie 7 is client 0x08000007", .cookie = 7, .user = u"low",
       .machine = u"m-low"},
      {.what = "a cookie with a top bit set is the client itself", .cookie = 0x01000007,
       .user = u"top", .machine = u"m-top"},
      {.what = "a cookie with the highest bit set too", .cookie = 0x81000005, .user = u"remote",
       .machine = u"far-1"},
      {.what = "an unknown client gives the system user", .cookie = 9, .user = u"System",
       .machine = u"station1"},
      {.what = "no cookie gives the system user", .user = u"System", .machine = u"station1"},
      {.what = "a log-on string is the user and the logged-on user", .cookie = 5,
       .category = 60, .event = 1, .arg = A::kString, .a0 = u"carla", .user = u"carla",
       .machine = u"hmi-2", .loggedOnAfter = u"carla"},
      {.what = "a log-on string counts without tracking too", .tracking = false, .cookie = 5,
       .category = 60, .event = 1, .arg = A::kString, .a0 = u"carla", .user = u"carla",
       .machine = u"hmi-2", .loggedOnAfter = u"carla"},
      {.what = "a log-on string replaces the previous logged-on user", .loggedOn = u"bert",
       .category = 60, .event = 1, .arg = A::kString, .a0 = u"carla", .user = u"carla",
       .machine = u"station1", .loggedOnAfter = u"carla"},
      {.what = "a log-on string keeps 101 units and stores 50", .category = 60, .event = 1,
       .arg = A::kString, .a0 = Repeat(u'c', 150), .user = Repeat(u'c', 50),
       .machine = u"station1", .loggedOnAfter = Repeat(u'c', 101)},
      {.what = "a string on another event is no log-on", .arg = A::kString, .a0 = u"carla",
       .user = u"System", .machine = u"station1"},
      {.what = "log-off stores the logged-on user, then forgets it", .loggedOn = u"bert",
       .category = 60, .event = 2, .user = u"bert", .machine = u"station1"},
      {.what = "a client user is cut before a control character (position 2)", .cookie = 6,
       .user = u"op", .machine = u"hmi-3",
       .trace = kTrace + "6 (hmi-3)) = op\x01" "er, Position: 2"},
      {.what = "a logged-on user likewise (position 1)", .loggedOn = u"be\x02rt", .cookie = 5,
       .user = u"be", .machine = u"station1", .loggedOnAfter = u"be\x02rt",
       .trace = kTrace + "5 (hmi-2)) = be\x02rt, Position: 1"},
      {.what = "a log-on string likewise (position 3)", .category = 60, .event = 1,
       .arg = A::kString, .a0 = u"ca\x1f" u"rla", .user = u"ca", .machine = u"station1",
       .loggedOnAfter = u"ca\x1f" u"rla", .trace = kTrace + "0 ()) = ca\x1f" "rla, Position: 3"},
      {.what = "the system user likewise (position 4), the cookie's low 24 bits traced",
       .systemUser = u"Sys\x7ftem", .cookie = 0x81000005, .arg = A::kPair, .a0 = u"",
       .a1 = u"pc7", .user = u"Sys", .machine = u"pc7",
       .trace = kTrace + "5 (far-1)) = Sys\x7ftem, Position: 4"},
  };
  // All cases write to one logbook, so row i is the entry of case i. Every setting the table
  // varies is set again before each entry, so nothing carries over from the case before.
  for (size_t i = 0; i < cases.size(); ++i) {
    const UserCase& c = cases[i];
    SCOPED_TRACE(c.what);
    {
      NamedLockGuard lock(LogbookLock(), "test");
      server_->settings.SingleStationUserTracking = c.tracking;
      server_->settings.StoreFullUserName = c.fullNames;
      server_->settings.SystemUserText = c.systemUser;
      server_->parties().SetLoggedOnUser(c.loggedOn);
    }
    Variant arg;
    switch (c.arg) {
      case A::kNone: break;
      case A::kPair: Hold(arg.get(), VT_BSTR, Strings({c.a0, c.a1})); break;
      case A::kPairWithNull: {
        SAFEARRAY* a = Strings({c.a0, u""});
        // Strings cannot hold a null element, so the second BSTR is freed and replaced by null
        // after the array is built.
        SysFreeString(std::exchange(static_cast<BSTR*>(a->pvData)[1], nullptr));
        Hold(arg.get(), VT_BSTR, a);
        break;
      }
      case A::kThreeStrings: Hold(arg.get(), VT_BSTR, Strings({c.a0, c.a1, u"x"})); break;
      case A::kString: HoldString(arg.get(), c.a0); break;
    }
    const size_t mark = LogMark();
    // A failed call stops the loop, because every later row index would be off by one.
    ASSERT_EQ(Log(c.category, c.event, u"", c.cookie, arg.get()), S_OK);
    auto rows = Today(u"\"User\", \"Machine\"");
    ASSERT_EQ(rows.size(), i + 1);
    EXPECT_EQ(Text(rows[i][0]), c.user);
    EXPECT_EQ(Text(rows[i][1]), c.machine);
    {
      NamedLockGuard lock(LogbookLock(), "test");
      EXPECT_EQ(server_->parties().loggedOnUser(), c.loggedOnAfter);
    }
    const std::string log = LogSince(mark);
    // The report must appear exactly once when expected and not at all otherwise, so a report
    // repeated for one entry fails as well.
    if (c.trace.empty()) {
      EXPECT_EQ(log.find(kTrace), std::string::npos) << log;
    } else {
      EXPECT_EQ(Occurrences(log, kTrace), 1u) << log;
      EXPECT_NE(log.find(c.trace), std::string::npos) << log;
    }
  }
}

// The log-on string becomes the logged-on user for the plain entries after it. The log-off entry
// still stores it and then forgets it, so the last entry falls back to the system user. Machine
// stays this computer throughout because no cookie is given.
TEST_P(EntryUsers, ALogOnIsRememberedForLaterEntriesWithoutUser) {
  Variant logOn;
  HoldString(logOn.get(), u"carla");
  ASSERT_EQ(Log(60, 1, u"", 0, logOn.get()), S_OK);
  ASSERT_EQ(Log(5, 1), S_OK);
  ASSERT_EQ(Log(60, 2), S_OK);
  ASSERT_EQ(Log(5, 2), S_OK);
  auto rows = Today(u"\"User\", \"Machine\"");
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::u16string> users = {u"carla", u"carla", u"carla", u"System"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(Text(rows[i][0]), users[i]) << i;
    EXPECT_EQ(Text(rows[i][1]), u"station1") << i;
  }
}

// With SaveUsers off, user and machine are stored empty even when a pair or the batch elements 6
// and 7 name them.
TEST_P(EntryUsers, WithoutSaveUsersUserAndMachineStayEmpty) {
  server_->settings.SaveUsers = false;
  Variant pair;
  Hold(pair.get(), VT_BSTR, Strings({u"anna", u"pc7"}));
  ASSERT_EQ(Log(5, 1, u"", 5, pair.get()), S_OK);
  BatchArg batch(8);
  batch.Ids(0, {5}).Ids(1, {1}).String(6, u"batch").String(7, u"pc9");
  ASSERT_EQ(LogBatch(batch, 5), S_OK);
  auto rows = Today(u"\"User\", \"Machine\"");
  ASSERT_EQ(rows.size(), 2u);
  for (const kxdb::Row& r : rows) {
    EXPECT_EQ(Text(r[0]), u"");
    EXPECT_EQ(Text(r[1]), u"");
  }
}

struct BatchUserCase {
  const char* what;
  bool tracking = true;
  std::u16string loggedOn{};
  ULONG cookie = 0;
  uint32_t elements = 8;
  // An 8-element batch has room for elements 6 and 7. The 7-element case puts a user in element 6,
  // which must then be ignored.
  std::u16string user{}, machine{};  // elements 6 and 7; empty: not set (VT_EMPTY)
  std::u16string storedUser{}, storedMachine{};
  std::string trace{};
};

// For batches, tracking changes the order: with tracking on, an unknown logged-on user gives the
// system user without asking the client. The client is used only when tracking is off. A batch's
// machine can stand beside a user from another rule.
TEST_P(EntryUsers, ABatchTakesItsOwnUserThenTheLoggedOnUserThenTheClient) {
  const std::string kTrace = "Logbook Username defekt(LOGBOOK_EVENTS:";
  const std::vector<BatchUserCase> cases = {
      {.what = "the batch's user and machine", .cookie = 5, .user = u"batch",
       .machine = u"pc9", .storedUser = u"batch", .storedMachine = u"pc9"},
      {.what = "with 7 elements there is no user", .cookie = 9, .elements = 7,
       .user = u"batch", .storedUser = u"System", .storedMachine = u"station1"},
      {.what = "the logged-on user, on this computer", .loggedOn = u"bert", .cookie = 5,
       .storedUser = u"bert", .storedMachine = u"station1"},
      {.what = "with tracking the client is not asked", .cookie = 5, .storedUser = u"System",
       .storedMachine = u"station1"},
      {.what = "without tracking the client's user and machine", .tracking = false,
       .loggedOn = u"bert", .cookie = 5, .storedUser = u"operator", .storedMachine = u"hmi-2"},
      {.what = "the batch's machine with the client's user", .tracking = false, .cookie = 5,
       .machine = u"pc9", .storedUser = u"operator", .storedMachine = u"pc9"},
      {.what = "a machine of 150 units keeps 100", .machine = Repeat(u'm', 150),
       .storedUser = u"System", .storedMachine = Repeat(u'm', 100)},
      {.what = "the batch's user is checked as position 4", .user = u"ba\x03tch",
       .storedUser = u"ba", .storedMachine = u"station1",
       .trace = kTrace + "0 ()) = ba\x03tch, Position: 4"},
      {.what = "the logged-on user as position 6", .loggedOn = u"be\x02rt", .cookie = 5,
       .storedUser = u"be", .storedMachine = u"station1",
       .trace = kTrace + "5 (hmi-2)) = be\x02rt, Position: 6"},
      {.what = "the client's user as position 7", .tracking = false, .cookie = 6,
       .storedUser = u"op", .storedMachine = u"hmi-3",
       .trace = kTrace + "6 (hmi-3)) = op\x01" "er, Position: 7"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const BatchUserCase& c = cases[i];
    SCOPED_TRACE(c.what);
    {
      NamedLockGuard lock(LogbookLock(), "test");
      server_->settings.SingleStationUserTracking = c.tracking;
      server_->parties().SetLoggedOnUser(c.loggedOn);
    }
    BatchArg batch(c.elements);
    batch.Ids(0, {5}).Ids(1, {1});
    if (!c.user.empty()) batch.String(6, c.user);
    // Element 7 exists only in batches of 8, so the machine is set only there.
    if (!c.machine.empty() && c.elements > 7) batch.String(7, c.machine);
    const size_t mark = LogMark();
    ASSERT_EQ(LogBatch(batch, c.cookie), S_OK);
    auto rows = Today(u"\"User\", \"Machine\"");
    ASSERT_EQ(rows.size(), i + 1);
    EXPECT_EQ(Text(rows[i][0]), c.storedUser);
    EXPECT_EQ(Text(rows[i][1]), c.storedMachine);
    const std::string log = LogSince(mark);
    EXPECT_EQ(Occurrences(log, kTrace), c.trace.empty() ? 0u : 1u) << log;
    if (!c.trace.empty()) {
      EXPECT_NE(log.find(c.trace), std::string::npos) << log;
    }
  }
  // The system user as position 8.
  server_->settings.SystemUserText = u"Sys\x7ftem";
  // Six elements, no cookie and no logged-on user leave only the system user, whose control
  // character is reported as position 8.
  BatchArg batch(6);
  batch.Ids(0, {5}).Ids(1, {1});
  const size_t mark = LogMark();
  ASSERT_EQ(LogBatch(batch), S_OK);
  EXPECT_NE(LogSince(mark).find(kTrace + "0 ()) = Sys\x7ftem, Position: 8"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, EntryUsers, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);

// ---------------------------------------------------------------- batches

class BatchLog : public LoggingFixture {};

// Element i of every array makes entry i, here three entries with their own time stamps and
// parameters.
TEST_P(BatchLog, ParallelArraysByIdentifierBecomeOneEntryEach) {
  BatchArg batch(6);
  batch.Ids(0, {5, 5, 60})
      .Ids(1, {1, 2, 1})
      .Stamps(2, {46368.25, 46368.5, 46368.75})
      .Names(3, {u"first", u"second", u"third"})
      .Names(4, {u"P-1", u"P-2", u"P-3"})
      .Ids(5, {10, 20, 30});
  ASSERT_EQ(LogBatch(batch), S_OK);
  auto rows = Today(u"\"CatID\", \"Event\", \"Date\", \"Text\", \"Param1\", \"Param2\"");
  ASSERT_EQ(rows.size(), 3u);
  const struct {
    int64_t cat, event;
    double date;
    const char16_t *text, *param1;
    int64_t param2;
  } expected[] = {{5, 1, 46368.25, u"first", u"P-1", 10},
                  {5, 2, 46368.5, u"second", u"P-2", 20},
                  {60, 1, 46368.75, u"third", u"P-3", 30}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Int(rows[i][0]), expected[i].cat);
    EXPECT_EQ(Int(rows[i][1]), expected[i].event);
    EXPECT_NEAR(DateOf(rows[i][2]), expected[i].date, 1e-8);
    EXPECT_EQ(Text(rows[i][3]), expected[i].text);
    EXPECT_EQ(Text(rows[i][4]), expected[i].param1);
    EXPECT_EQ(Int(rows[i][5]), expected[i].param2);
  }
}

// Names are looked up in the catalogue, with case. An unknown category ("Nope"), a name in another
// case ("alarm") or an unknown event drops only that entry. The two kept entries, Alarm/High and
// User/LogOff, become 5/1 and 60/2.
TEST_P(BatchLog, NamesAreResolvedThroughTheCatalogueAndUnknownOnesSkipped) {
  BatchArg batch(6);
  batch.Names(0, {u"Alarm", u"Nope", u"User", u"alarm", u"Alarm"})
      .Names(1, {u"High", u"High", u"LogOff", u"Low", u"Nope"})
      .Names(3, {u"a", u"b", u"c", u"d", u"e"});
  ASSERT_EQ(LogBatch(batch), S_OK);
  auto rows = Today(u"\"CatID\", \"Event\", \"Text\"");
  // Names compare with their case ("alarm" is not "Alarm").
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Int(rows[0][0]), 5);
  EXPECT_EQ(Int(rows[0][1]), 1);
  EXPECT_EQ(Text(rows[0][2]), u"a");
  EXPECT_EQ(Int(rows[1][0]), 60);
  EXPECT_EQ(Int(rows[1][1]), 2);
  EXPECT_EQ(Text(rows[1][2]), u"c");
}

// Numbers in one of the first two elements and names in the other refuse the whole call with
// S_FALSE, and nothing is stored.
TEST_P(BatchLog, IdentifiersMixedWithNamesAreRefused) {
  BatchArg idsThenNames(6), namesThenIds(6);
  idsThenNames.Ids(0, {5}).Names(1, {u"High"});
  namesThenIds.Names(0, {u"Alarm"}).Ids(1, {1});
  EXPECT_EQ(LogBatch(idsThenNames), S_FALSE);
  EXPECT_EQ(LogBatch(namesThenIds), S_FALSE);
  EXPECT_EQ(StoredToday(), 0u);
}

TEST_P(BatchLog, TheShortestPresentArrayBoundsTheBatch) {
  BatchArg batch(6);
  // Arrays of 3, 5 and 2 give 2 entries. Elements left VT_EMPTY play no part in the bound.
  batch.Ids(0, {5, 5, 5}).Ids(1, {1, 1, 1, 1, 1}).Stamps(2, {46368.25, 46368.5});
  ASSERT_EQ(LogBatch(batch), S_OK);
  EXPECT_EQ(StoredToday(), 2u);
}

TEST_P(BatchLog, DisabledUnknownAndEventlessEntriesAreSkipped) {
  // All of category 60 is switched off, and in category 5 event 2 is switched off, with the count
  // 1 read from low. The eight entries then cover each reason to skip: category 0, event 0, an
  // unknown category, a category without events, a disabled category and a disabled event.
  server_->StartStopLog(0, 60, 0, nullptr, VARIANT_FALSE);
  LONG low = 2;
  server_->StartStopLog(0, 5, 1, &low, VARIANT_FALSE);
  BatchArg batch(6);
  batch.Ids(0, {5, 0, 5, 99, 7, 60, 5, 5})
      .Ids(1, {1, 1, 0, 1, 1, 1, 2, 1})
      .Names(3, {u"kept", u"cat 0", u"event 0", u"unknown category", u"no events",
                 u"disabled category", u"disabled event", u"kept too"});
  ASSERT_EQ(LogBatch(batch), S_OK);
  auto rows = Today(u"\"Text\"");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Text(rows[0][0]), u"kept");
  EXPECT_EQ(Text(rows[1][0]), u"kept too");
}

// The counter handle receives the logbook's entry count. It is 1 after the single entry and 1001
// after the batch, and the whole batch adds only one write.
TEST_P(BatchLog, AThousandEntriesLandWholeWithOneWriteOfTheCounter) {
  auto kernel = kxtest::FakeKernel::Create(false);
  server_->kernelLink().SetKernel(kx::ComPtr<IKXKernel>(kernel.get()));
  server_->kernelLink().SetCounterHandle(9);
  ASSERT_EQ(Log(5, 1), S_OK);

  const int n = 1000;
  std::vector<LONG> cats(n, 5), events(n, 2);
  std::vector<std::u16string> params(n);
  for (int i = 0; i < n; ++i) params[i] = kx::Utf8ToUtf16("e" + std::to_string(i));
  BatchArg batch(6);
  batch.Ids(0, cats).Ids(1, events).Names(4, params);
  ASSERT_EQ(LogBatch(batch), S_OK);

  auto rows = Today(u"\"Param1\"");
  ASSERT_EQ(rows.size(), n + 1u);
  std::set<std::u16string> seen;
  for (size_t i = 1; i < rows.size(); ++i) seen.insert(Text(rows[i][0]));
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));
  EXPECT_TRUE(seen.count(u"e0") && seen.count(u"e999"));

  server_->kernelLink().ValueWriter().Flush();
  const std::vector<kxtest::KernelWrite> writes = kernel->Writes();
  ASSERT_EQ(writes.size(), 2u);
  for (const auto& w : writes) {
    EXPECT_EQ(w.handle, 9);
    EXPECT_EQ(w.type, 310u);  // 32-bit integer
  }
  EXPECT_EQ(static_cast<uint32_t>(writes[0].bits), 1u);
  EXPECT_EQ(static_cast<uint32_t>(writes[1].bits), 1001u);
}

TEST_P(BatchLog, ARefusedEntryDoesNotTakeTheOthersOfItsBatchWithIt) {
  // The first entry creates the logbook whose table RefuseParam1Bad alters.
  ASSERT_EQ(Log(5, 1, u"", 0, nullptr, 0, u"first"), S_OK);
  RefuseParam1Bad();
  BatchArg batch(6);
  batch.Ids(0, {5, 5, 5}).Ids(1, {1, 1, 1}).Names(4, {u"a", u"bad", u"c"});
  // The batch answers the refused entry's failure (DB_E_INTEGRITYVIOLATION);
  // the others are stored.
  ASSERT_EQ(LogBatch(batch), kRefused);
  auto rows = Today(u"\"Param1\"");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Text(rows[1][0]), u"a");
  EXPECT_EQ(Text(rows[2][0]), u"c");
}

// Arguments that are not a well-formed batch: refused, taken as a single
// entry, or with the malformed part counted as absent, never read beyond
// what they hold.
struct MalformedCase {
  // build fills arg. It may park VARIANTs in keep that arg points to by reference, and these must
  // outlive the Log call. result is the expected answer and stored the number of entries the case
  // adds.
  const char* what;
  std::function<void(VARIANT* arg, std::vector<std::unique_ptr<Variant>>* keep)> build;
  HRESULT result;
  size_t stored;
};

// Two entries: 5/1 and 5/2.
void WellFormed(BatchArg& b) { b.Ids(0, {5, 5}).Ids(1, {1, 2}); }

// Moves b's argument into arg.
void Take(BatchArg& b, VARIANT* arg) {
  VariantClear(arg);
  *arg = *b.get();
  VariantInit(b.get());
}

TEST_P(BatchLog, MalformedArgumentsAreRefusedOrIgnored) {
  using Keep = std::vector<std::unique_ptr<Variant>>;
  const std::vector<MalformedCase> cases = {
      {"five elements: a single entry",
       [](VARIANT* arg, Keep*) {
         // A 5-element array is not taken as a batch: the call stores its own single entry 5/1.
         BatchArg b(5);
         WellFormed(b);
         Take(b, arg);
       },
       S_OK, 1},
      {"no elements: a single entry",
       [](VARIANT* arg, Keep*) {
         // An empty array of VARIANTs likewise falls back to the single entry.
         BatchArg b(0);
         Take(b, arg);
       },
       S_OK, 1},
      {"an array of VARIANTs without its array: a single entry",
       [](VARIANT* arg, Keep*) { arg->vt = VT_ARRAY | VT_VARIANT; },
       S_OK, 1},
      {"a reference to nothing: a single entry",
       [](VARIANT* arg, Keep*) { arg->vt = VT_BYREF | VT_VARIANT; },
       S_OK, 1},
      {"categories that are no array",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6);
         WellFormed(b);
         // A plain number in place of the category array refuses the call outright rather than
         // skipping entries.
         VariantClear(b[0]);
         b[0]->vt = VT_I4;
         b[0]->lVal = 5;
         Take(b, arg);
       },
       S_FALSE, 0},
      {"categories without their array",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6);
         WellFormed(b);
         VariantClear(b[0]);
         // The type claims an array but parray stays null after VariantClear, and the call is
         // refused.
         b[0]->vt = VT_ARRAY | VT_I4;
         Take(b, arg);
       },
       S_FALSE, 0},
      {"categories typed as numbers holding strings",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6);
         WellFormed(b);
         // The VARIANT says VT_I4 while the array holds BSTRs. This mismatch refuses the call.
         b.Set(0, VT_I4, Strings({u"Alarm", u"Alarm"}));
         Take(b, arg);
       },
       S_FALSE, 0},
      {"events as doubles",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6);
         WellFormed(b);
         b.Set(1, VT_R8, Vector<double>(VT_R8, {1.0, 2.0}));
         Take(b, arg);
       },
       S_FALSE, 0},
      {"nested arrays as categories",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6), inner(2);
         WellFormed(b);
         WellFormed(inner);
         // Element 0 becomes an array of VARIANTs, a batch inside a batch, and the call is
         // refused.
         Take(inner, b[0]);
         Take(b, arg);
       },
       S_FALSE, 0},
      {"time stamps and texts of the wrong type count as absent",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6);
         WellFormed(b);
         // Time stamps, texts, Param1 and Param2 of the wrong type are treated as absent, and both
         // well-formed entries are still stored.
         b.Names(2, {u"not a date"}).Ids(3, {1}).Stamps(4, {1.0}).Names(5, {u"x"});
         Take(b, arg);
       },
       S_OK, 2},
      {"an empty category array names no category",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6);
         // An empty category array bounds the batch at zero entries, but the call still answers
         // S_OK.
         b.Ids(0, {}).Ids(1, {1, 1, 1});
         Take(b, arg);
       },
       S_OK, 0},
      {"an empty event array names no event",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6);
         b.Names(0, {u"Alarm", u"Alarm"}).Names(1, {});
         Take(b, arg);
       },
       S_OK, 0},
      {"null names are no names",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6);
         b.Names(0, {u"Alarm", u"Alarm"}).Names(1, {u"High", u"High"});
         // A null name drops the second entry only, so 1 of 2 is stored.
         SysFreeString(std::exchange(static_cast<BSTR*>(b[0]->parray->pvData)[1], nullptr));
         Take(b, arg);
       },
       S_OK, 1},
      {"a two-dimensional category array counts its first dimension",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6);
         // A 2 by 3 array: the first dimension, 2, gives the entry count, and the 3 events do not
         // raise it.
         const SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
         SAFEARRAY* cats = SafeArrayCreate(VT_I4, 2, bounds);
         std::fill_n(static_cast<LONG*>(cats->pvData), 6, 5);
         b.Set(0, VT_I4, cats).Ids(1, {1, 1, 1});
         Take(b, arg);
       },
       S_OK, 2},
      {"a two-dimensional batch counts its first dimension",
       [](VARIANT* arg, Keep*) {
         // The batch array itself is two-dimensional. Its first dimension of 6 is read as the
         // element count, and the two entries come from the first two VARIANTs.
         const SAFEARRAYBOUND bounds[2] = {{6, 0}, {2, 0}};
         arg->vt = VT_ARRAY | VT_VARIANT;
         arg->parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
         VARIANT* el = static_cast<VARIANT*>(arg->parray->pvData);
         Hold(&el[0], VT_I4, Longs({5, 5}));
         Hold(&el[1], VT_I4, Longs({1, 2}));
       },
       S_OK, 2},
      {"elements by reference",
       [](VARIANT* arg, Keep* keep) {
         BatchArg b(6);
         for (int i = 0; i < 2; ++i) {
           keep->push_back(std::make_unique<Variant>());
           // Each element refers by reference to a VARIANT in keep holding a one-value array,
           // giving one entry 5/1.
           Hold(keep->back()->get(), VT_I4, Longs({i == 0 ? 5 : 1}));
           b[i]->vt = VT_BYREF | VT_VARIANT;
           b[i]->pvarVal = keep->back()->get();
         }
         Take(b, arg);
       },
       S_OK, 1},
      {"the batch by reference",
       [](VARIANT* arg, Keep* keep) {
         BatchArg b(6);
         WellFormed(b);
         keep->push_back(std::make_unique<Variant>());
         Take(b, keep->back()->get());
         // The batch itself comes by reference, and its two entries are stored.
         arg->vt = VT_BYREF | VT_VARIANT;
         arg->pvarVal = keep->back()->get();
       },
       S_OK, 2},
      {"arrays with other lower bounds",
       [](VARIANT* arg, Keep*) {
         BatchArg b(6);
         WellFormed(b);
         // With lower bounds of -3 and 7, entries are still taken from the arrays' first elements,
         // and both are stored.
         b[0]->parray->rgsabound[0].lLbound = -3;
         b[1]->parray->rgsabound[0].lLbound = 7;
         Take(b, arg);
       },
       S_OK, 2},
  };
  // The cases share one logbook, so the expected count is a running total.
  size_t stored = 0;
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.what);
    Keep keep;
    Variant arg;
    c.build(arg.get(), &keep);
    // The arguments given directly are category 5 and event 1, so every case that falls back to a
    // single entry stores 5/1.
    EXPECT_EQ(Log(5, 1, u"", 0, arg.get()), c.result);
    stored += c.stored;
    EXPECT_EQ(StoredToday(), stored);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, BatchLog, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);

// ---------------------------------------------------------------- texts

class EntryTexts : public LoggingFixture {
 protected:
  void SetUp() override {
    LoggingFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Text 17 takes two parameters and has key MSG. Text 5 has key PUMP. Text 8 has no key. Every
    // lookup must be made in the language set here.
    texts_.texts = {{17, u"Tank %1 at %2"}, {5, u"Pump"}, {8, u"Valve"}};
    texts_.keys = {{17, u"MSG"}, {5, u"PUMP"}};
    server_->settings.HistoryLCID = 1033;
  }
};

struct TextCase {
  std::u16string text;
  std::u16string textId;  // identifier-based layout
  std::u16string stored;
};

TEST_P(EntryTexts, IdentifierLayoutKeepsTheReferenceBesideTheResolvedText) {
  server_->SetTextServer(&texts_);
  // In the identifier layout, TextID holds the prepared reference and Text holds the resolved
  // text. A reference the text server does not know leaves TextID empty and Text as given.
  // "$17|$$5|$@PUMP" keeps its form in TextID, while both parameters resolve to "Pump".
  const std::vector<TextCase> cases = {
      {u"@MSG|$A|$B", u"$17|$A|$B", u"Tank A at B"},
      {u"@msg|$A", u"$17|$A", u"Tank A at "},
      {u"$17|$$5|$@PUMP", u"$17|$$5|$@PUMP", u"Tank Pump at Pump"},
      {u"@NOPE|$A", u"", u"@NOPE|$A"},
      {u"$99|$A", u"", u"$99|$A"},
      {u"plain", u"", u"plain"},
      {u"", u"", u""},
  };
  for (const TextCase& c : cases) ASSERT_EQ(Log(5, 1, c.text), S_OK);
  auto rows = Today(u"\"TextID\", \"Text\"");
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(kx::Utf16ToUtf8(cases[i].text));
    EXPECT_EQ(Text(rows[i][0]), cases[i].textId);
    EXPECT_EQ(Text(rows[i][1]), cases[i].stored);
  }
  // Both preparation and resolution were asked in HistoryLCID and in no other language.
  EXPECT_EQ(texts_.languages, std::set<LONG>{1033});
}

struct NameTextCase {
  std::u16string text;
  std::u16string textName, textParams, stored;
};

TEST_P(EntryTexts, NameLayoutStoresKeyAndParametersByKey) {
  server_->settings.StorageWithNames = true;
  server_->SetTextServer(&texts_);
  // In the name layout, TextName holds the key and TextParams holds everything after the head. A
  // "$$n" or "$@n" parameter whose number has a key becomes "$@KEY": 5 becomes PUMP. "$$8" and
  // "$$77x" stay. Text still resolves "@5" literally. An id without a key ("$8") leaves TextName
  // empty, and "$0" is no reference.
  const std::vector<NameTextCase> cases = {
      {u"@MSG|$A|$B", u"MSG", u"|$A|$B", u"Tank A at B"},
      {u"@MSG", u"MSG", u"", u"Tank  at "},
      {u"$17|$$5|$@5|$$8|$$77x", u"MSG", u"|$@PUMP|$@PUMP|$$8|$$77x", u"Tank Pump at @5"},
      {u"@MSG|$$5", u"MSG", u"|$@PUMP", u"Tank Pump at "},
      {u"@NOPE|$A", u"NOPE", u"", u"@NOPE|$A"},
      {u"$17", u"MSG", u"", u"Tank  at "},
      {u"$8|$A", u"", u"|$A", u"Valve"},
      {u"$0|$A", u"", u"|$A", u"$0|$A"},
      {u"plain", u"", u"", u"plain"},
  };
  for (const NameTextCase& c : cases) ASSERT_EQ(Log(5, 1, c.text), S_OK);
  auto rows = Today(u"\"TextName\", \"TextParams\", \"Text\"");
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(kx::Utf16ToUtf8(cases[i].text));
    EXPECT_EQ(Text(rows[i][0]), cases[i].textName);
    EXPECT_EQ(Text(rows[i][1]), cases[i].textParams);
    EXPECT_EQ(Text(rows[i][2]), cases[i].stored);
  }
  EXPECT_EQ(texts_.languages, std::set<LONG>{1033});
}

// Without a text server there is nothing to prepare or resolve: TextID stays empty and Text holds
// the argument.
TEST_P(EntryTexts, WithoutATextServerTextsAreStoredAsGiven) {
  ASSERT_EQ(Log(5, 1, u"@MSG|$A"), S_OK);
  ASSERT_EQ(Log(5, 1, u"$17|$$5"), S_OK);
  auto rows = Today(u"\"TextID\", \"Text\"");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Text(rows[0][0]), u"");
  EXPECT_EQ(Text(rows[0][1]), u"@MSG|$A");
  EXPECT_EQ(Text(rows[1][0]), u"");
  EXPECT_EQ(Text(rows[1][1]), u"$17|$$5");
}

// Even a key-shaped text gives no TextName or TextParams without a text server.
TEST_P(EntryTexts, WithoutATextServerTheNameLayoutHasNoKey) {
  server_->settings.StorageWithNames = true;
  ASSERT_EQ(Log(5, 1, u"@MSG|$A"), S_OK);
  auto rows = Today(u"\"TextName\", \"TextParams\", \"Text\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Text(rows[0][0]), u"");
  EXPECT_EQ(Text(rows[0][1]), u"");
  EXPECT_EQ(Text(rows[0][2]), u"@MSG|$A");
}

// A value that reaches its column's width with a surrogate pair across the
// cut: the whole pair goes, so no engine ever sees half of it.
std::u16string PairAcross(size_t width, char16_t fill) {
  // The first unit of the pair sits at index width-1. Cutting at width would keep half of it, so
  // only the width-1 fill units remain. For width 50 that is "u49".
  return Repeat(fill, width - 1) + u"\U0001F600" + u"tail";
}

TEST_P(EntryTexts, IdentifierLayoutCutsWithoutSplittingASurrogatePair) {
  server_->SetTextServer(&texts_);
  // Text 3 resolves to a value as wide as Text, so the resolved text is cut too: "r1022".
  texts_.texts[3] = PairAcross(1023, u'r');  // resolves to a long text
  Variant pair;
  // User is 50 wide and machine 100, so the pair sits across each cut.
  Hold(pair.get(), VT_BSTR, Strings({PairAcross(50, u'u'), PairAcross(100, u'm')}));
  kx::BStr param1(PairAcross(255, u'p'));
  kx::BStr text(PairAcross(1023, u't'));
  // The direct call passes Param1, 255 wide, and Text, 1023 wide, with the pair across each width.
  ASSERT_EQ(server_->Log(0, 5, 1, 0, text.get(), param1.get(), 0, pair.get()), S_OK);
  // A reference longer than TextID: both cut.
  ASSERT_EQ(Log(5, 1, u"$3|$" + PairAcross(255, u'x')), S_OK);
  // Exactly the width: nothing cut.
  ASSERT_EQ(Log(5, 1, Repeat(u'w', 1023)), S_OK);

  auto rows = Today(u"\"User\", \"Machine\", \"Param1\", \"TextID\", \"Text\"");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Runs(Text(rows[0][0])), "u49");
  EXPECT_EQ(Runs(Text(rows[0][1])), "m99");
  EXPECT_EQ(Runs(Text(rows[0][2])), "p254");
  EXPECT_EQ(Runs(Text(rows[0][4])), "t1022");
  // TextID is cut at 255 units: "$3|$" plus 251 x, with no pair nearby. Text holds text 3,
  // resolved and cut.
  EXPECT_EQ(Runs(Text(rows[1][3])), "$131|1$1x251");
  EXPECT_EQ(Runs(Text(rows[1][4])), "r1022");
  EXPECT_EQ(Runs(Text(rows[2][4])), "w1023");
}

// The name-based texts are 4000 units wide on the server and 7999 in a
// file, which keeps what an entry is written with.
TEST_P(EntryTexts, NameLayoutCutsWithoutSplittingASurrogatePair) {
  server_->settings.StorageWithNames = true;
  server_->SetTextServer(&texts_);
  // Both widths are reached: "@" plus width-1 k units fills Text to exactly width, while the bare
  // key fills TextName to width-1 before the pair.
  const size_t width = Server() ? 4000 : 7999;
  const std::string kept = std::to_string(width - 1);
  // An unknown key: TextName is the key and Text the text, both cut.
  ASSERT_EQ(Log(5, 1, u"@" + PairAcross(width, u'k')), S_OK);
  // Parameters beyond the width.
  ASSERT_EQ(Log(5, 1, u"$5|$" + PairAcross(width - 2, u'q')), S_OK);
  ASSERT_EQ(Log(5, 1, PairAcross(width, u't')), S_OK);
  auto rows = Today(u"\"TextName\", \"TextParams\", \"Text\"");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Runs(Text(rows[0][0])), "k" + kept);
  EXPECT_EQ(Runs(Text(rows[0][2])), "@1k" + kept);
  // TextParams gets "|$" plus width-3 q units, which is width-1 units, because the pair would have
  // crossed the cut. The key of text 5 still resolves Text to "Pump".
  EXPECT_EQ(Runs(Text(rows[1][1])), "|1$1q" + std::to_string(width - 3));
  EXPECT_EQ(Text(rows[1][2]), u"Pump");
  EXPECT_EQ(Runs(Text(rows[2][2])), "t" + kept);
}

INSTANTIATE_TEST_SUITE_P(Engines, EntryTexts, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);

// ---------------------------------------------------------------- switching

class StartStop : public LoggingFixture {
 protected:
  // LogState's flags, or nothing when it did not answer S_OK.
  std::vector<VARIANT_BOOL> State(LONG cat, std::vector<LONG> events, HRESULT expected = S_OK) {
    VARIANT_BOOL* flags = nullptr;
    // Null flags and a count of -5 show afterwards whether LogState wrote its outputs. A failing
    // call must leave them as they were.
    LONG count = -5;
    const HRESULT hr = server_->LogState(0, cat, static_cast<LONG>(events.size()),
                                         events.empty() ? nullptr : events.data(), &flags, &count);
    EXPECT_EQ(hr, expected);
    std::vector<VARIANT_BOOL> out;
    if (hr == S_OK) out.assign(flags, flags + count);
    if (hr != S_OK) {
      EXPECT_EQ(flags, nullptr);  // outputs untouched
      EXPECT_EQ(count, -5);
    }
    // The flags are allocated by LogState and released with CoTaskMemFree, which also accepts the
    // null left by a failure.
    CoTaskMemFree(flags);
    return out;
  }
  using Flags = std::vector<VARIANT_BOOL>;
  static_assert(sizeof(VARIANT_BOOL) == 2);  // the flags are 16-bit
  // Switched-on flags read -1, as VARIANT_TRUE does, and switched-off flags read 0.
  static constexpr VARIANT_BOOL kOn = -1, kOff = 0;
};

TEST_P(StartStop, CategoryZeroSwitchesEveryCategory) {
  // Category 3 comes first in the flags although it was added last, so the flags follow category
  // number: 3, 5, 7, 60.
  AddCategory(3, u"Early", {{1, u"One"}});  // added last, listed first
  ASSERT_EQ(server_->StartStopLog(0, 0, 0, nullptr, VARIANT_FALSE), S_OK);
  EXPECT_EQ(State(0, {}), (Flags{kOff, kOff, kOff, kOff}));
  EXPECT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(Log(60, 1), S_OK);
  // Entries of switched-off categories still answer S_OK but store nothing, so the logbook is not
  // even created.
  EXPECT_FALSE(LogbookExists(kToday));

  ASSERT_EQ(server_->StartStopLog(0, 7, 0, nullptr, VARIANT_TRUE), S_OK);
  EXPECT_EQ(State(0, {}), (Flags{kOff, kOff, kOn, kOff}));
  ASSERT_EQ(server_->StartStopLog(0, 0, 0, nullptr, VARIANT_TRUE), S_OK);
  EXPECT_EQ(State(0, {}), (Flags{kOn, kOn, kOn, kOn}));
  EXPECT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(StoredToday(), 1u);
  // The sink records each switch that succeeded as "category count flag". A category switched as a
  // whole has count 0.
  EXPECT_EQ(sink_.StartStops(), (std::vector<std::string>{"0 0 0", "7 0 -1", "0 0 -1"}));
}

TEST_P(StartStop, EventsAndTheirCategoryAreSwitchedApart) {
  LONG events[] = {2, 99};
  // Switching events off leaves their category on, and switching the category off keeps the
  // events' own flags. An entry is stored only when both its category and its event are on.
  ASSERT_EQ(server_->StartStopLog(0, 5, 2, events, VARIANT_FALSE), S_OK);
  EXPECT_EQ(State(5, {1, 2, 99}), (Flags{kOn, kOff, kOff}));
  EXPECT_EQ(State(5, {}), (Flags{kOn}));
  EXPECT_EQ(Log(5, 2), S_OK);
  EXPECT_EQ(Log(5, 1, u"stored"), S_OK);

  ASSERT_EQ(server_->StartStopLog(0, 5, 0, nullptr, VARIANT_FALSE), S_OK);
  EXPECT_EQ(State(5, {}), (Flags{kOff}));
  EXPECT_EQ(State(5, {1}), (Flags{kOn}));  // the event's own flag is kept
  EXPECT_EQ(Log(5, 1), S_OK);
  ASSERT_EQ(server_->StartStopLog(0, 5, 0, nullptr, VARIANT_TRUE), S_OK);
  EXPECT_EQ(Log(5, 1, u"stored again"), S_OK);

  auto rows = Today(u"\"Text\"");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Text(rows[0][0]), u"stored");
  EXPECT_EQ(Text(rows[1][0]), u"stored again");
}

// An unknown category, a category without events, or a count with no event array each answer
// S_FALSE. The outputs are untouched, no switch is recorded, and all three categories stay on.
TEST_P(StartStop, UnknownOrEventlessTargetsAnswerSFalseAndFireNothing) {
  LONG one = 1;
  EXPECT_EQ(server_->StartStopLog(0, 99, 0, nullptr, VARIANT_FALSE), S_FALSE);
  EXPECT_EQ(server_->StartStopLog(0, 7, 1, &one, VARIANT_FALSE), S_FALSE);
  EXPECT_EQ(server_->StartStopLog(0, 5, 1, nullptr, VARIANT_FALSE), S_FALSE);
  State(99, {}, S_FALSE);
  State(7, {1}, S_FALSE);
  VARIANT_BOOL* flags = nullptr;
  LONG count = -5;
  EXPECT_EQ(server_->LogState(0, 5, 1, nullptr, &flags, &count), S_FALSE);
  EXPECT_EQ(count, -5);
  EXPECT_EQ(Log(7, 1), S_FALSE);  // a category without events
  EXPECT_TRUE(sink_.StartStops().empty());
  EXPECT_EQ(State(0, {}), (Flags{kOn, kOn, kOn}));
}

TEST_P(StartStop, ANegativeEventCountOnlyFiresTheEvent) {
  LONG one = 1;
  // A negative count changes no flag. Only the sink records the call, with its count of -1.
  ASSERT_EQ(server_->StartStopLog(0, 5, -1, &one, VARIANT_FALSE), S_OK);
  EXPECT_EQ(State(5, {1}), (Flags{kOn}));
  EXPECT_EQ(State(5, {}), (Flags{kOn}));
  EXPECT_EQ(sink_.StartStops(), (std::vector<std::string>{"5 -1 0"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, StartStop, testing::Values(Engine::kFile), kxtest::EngineName);

// ---------------------------------------------------------------- failures

// Counts the opening's looks at logbook files.
class OpenCountingEnv final : public kx::EnvWrapper {
 public:
  // Counts FileExists calls on .KXL paths. Every other call passes through to the wrapped
  // environment, the fixture's clock, so time stays under the test's control.
  explicit OpenCountingEnv(kx::Env* target) : EnvWrapper(target) {}
  bool FileExists(const std::string& p) override {
    if (p.size() > 4 && p.ends_with(".KXL")) ++looks;
    return target()->FileExists(p);
  }
  std::atomic<int> looks{0};
};

class ErrorState : public LoggingFixture {};

TEST_P(ErrorState, ALogbookThatCannotBeOpenedIsReportedOnceUntilItOpens) {
  // The opening is made to fail on each engine. The server engine is pointed at a socket directory
  // where nothing listens. The file engine finds a directory where the logbook file should be.
  if (Server()) {
    // No server listens in that socket directory.
    fs::create_directories(dir_ / "nopg");
    server_->settings.DataServer = Path("nopg") + u":5432";
  } else {
    fs::create_directories(dir_ / "Logs/2026-12-12.KXL");  // there, but not a store
  }
  OpenCountingEnv counting(&clock_);
  kx::Env::SetForTesting(&counting);
  const size_t mark = LogMark();
  EXPECT_EQ(Log(5, 1), E_FAIL);
  if (!Server()) {
    // One call looks at the file three times before giving up.
    EXPECT_EQ(counting.looks.load(), 3);  // three attempts
  }
  const size_t afterFirst = LogMark();
  EXPECT_EQ(Log(5, 1), E_FAIL);
  EXPECT_EQ(Log(5, 1), E_FAIL);
  // The counting environment goes out of scope at the end of the test, so the fixture's own
  // environment is put back first.
  kx::Env::SetForTesting(&clock_);
  EXPECT_EQ(server_->logbook().error(), kxls::LogbookError::kOpenFailed);
  const std::string log = LogSince(mark);
  EXPECT_EQ(Occurrences(log, "cannot create DB: "), 1u) << log;
  EXPECT_EQ(Occurrences(log, CodeSuffix(kCannotCreateDb)), 1u) << log;
  EXPECT_NE(log.find(" - Error: 0x80004005"), std::string::npos) << log;
  // Nothing more is said while the state lasts.
  EXPECT_EQ(LogMark(), afterFirst) << LogSince(afterFirst);

  if (Server()) {
    server_->settings.DataServer = kxtest::PgServer();
  } else {
    fs::remove(dir_ / "Logs/2026-12-12.KXL");
  }
  // Once the cause is removed, the next entry opens the logbook, is stored and clears the error
  // state.
  EXPECT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(server_->logbook().error(), kxls::LogbookError::kNone);
  EXPECT_EQ(StoredToday(), 1u);
}

TEST_P(ErrorState, AFailedInsertIsReportedOnceUntilAnInsertWorks) {
  ASSERT_EQ(Log(5, 1, u"", 0, nullptr, 0, u"good"), S_OK);
  RefuseParam1Bad();
  const std::string report = "logbook entry could not be saved in \"" +
                             kx::Utf16ToUtf8(CurrentPath()) + "\"";
  size_t mark = LogMark();
  // Each refused entry fails its call; the report is made once.
  EXPECT_EQ(Log(5, 1, u"", 0, nullptr, 0, u"bad"), kRefused);
  EXPECT_EQ(Log(5, 1, u"", 0, nullptr, 0, u"bad"), kRefused);
  EXPECT_EQ(server_->logbook().error(), kxls::LogbookError::kSaveFailed);
  std::string log = LogSince(mark);
  EXPECT_EQ(Occurrences(log, report), 1u) << log;
  EXPECT_EQ(Occurrences(log, CodeSuffix(kEntryNotSaved)), 1u) << log;

  // A stored entry clears the state, so the next refusal is reported again. Only the two good
  // entries are stored.
  EXPECT_EQ(Log(5, 1, u"", 0, nullptr, 0, u"good"), S_OK);
  EXPECT_EQ(server_->logbook().error(), kxls::LogbookError::kNone);
  mark = LogMark();
  EXPECT_EQ(Log(5, 1, u"", 0, nullptr, 0, u"bad"), kRefused);
  log = LogSince(mark);
  EXPECT_EQ(Occurrences(log, report), 1u) << log;
  EXPECT_EQ(StoredToday(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Engines, ErrorState, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);

// ---------------------------------------------------------------- threads

class ManyWriters : public LoggingFixture {
 protected:
  // 8 writers of 200 entries each while another thread requests a new
  // logbook after every 50 entries or so: every entry ends up in exactly one
  // logbook.
  void WriteWhileLogbooksChange(bool fastSave) {
    // With paging on trigger, NewLogbookPending makes the next entry begin a new logbook. The
    // clock is moved so that each new logbook gets a name of its own.
    server_->settings.FastSave = fastSave;
    server_->settings.PageEvent = static_cast<int32_t>(PageMode::kOnTrigger);
    constexpr int kWriters = 8, kEntries = 200;
    std::atomic<int> requests{0}, written{0}, waiting{0}, failures{0};
    std::atomic<bool> done{false};
    std::thread requester([&] {
      int last = 0;
      while (!done.load()) {
        // A request is made after about 50 more entries, or at once while a writer waits at its
        // halfway point. Without the second condition, eight writers waiting at once would wait
        // forever.
        if (written.load() - last < 50 && waiting.load() == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        last = written.load();
        {
          NamedLockGuard lock(LogbookLock(), "test");
          server_->settings.NewLogbookPending = true;
          clock_.Set(clock_.NowMicros() + 1000000);  // a new name each time
        }
        requests.fetch_add(1);
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kEntries; ++i) {
          // Half-way, wait for a request, so that the entries surely span
          // logbooks.
          if (i == kEntries / 2) {
            const int seen = requests.load();
            waiting.fetch_add(1);
            while (requests.load() == seen) std::this_thread::yield();
            waiting.fetch_sub(1);
          }
          const std::u16string p1 = kx::Utf8ToUtf16(std::to_string(w) + "-" + std::to_string(i));
          if (Log(5, 1, u"", 0, nullptr, 0, p1) != S_OK) failures.fetch_add(1);
          written.fetch_add(1);
        }
      });
    }
    for (std::thread& t : writers) t.join();
    done = true;
    requester.join();
    EXPECT_EQ(failures.load(), 0) << runtimeLog_.Text();

    // A multiset keeps duplicates, so an entry stored in two logbooks counts twice and fails the
    // check of exactly one.
    std::multiset<std::u16string> all;
    const std::vector<std::u16string> logbooks = Logbooks();
    EXPECT_GE(logbooks.size(), 2u);
    for (const std::u16string& name : logbooks) {
      for (const kxdb::Row& r : Entries(name, u"\"Param1\"")) all.insert(Text(r[0]));
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kWriters * kEntries));
    for (int w = 0; w < kWriters; ++w) {
      for (int i = 0; i < kEntries; ++i) {
        const std::u16string p1 = kx::Utf8ToUtf16(std::to_string(w) + "-" + std::to_string(i));
        ASSERT_EQ(all.count(p1), 1u) << kx::Utf16ToUtf8(p1);
      }
    }
  }
};

TEST_P(ManyWriters, EveryEntryLandsOnceWithFastSave) { WriteWhileLogbooksChange(true); }
TEST_P(ManyWriters, EveryEntryLandsOnceWithoutFastSave) { WriteWhileLogbooksChange(false); }

INSTANTIATE_TEST_SUITE_P(Engines, ManyWriters, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);

// ---------------------------------------------------------------- sealing

// With Seal on, every entry is stored with its seal; the chain over the
// logbooks verifies with the verification key.
class Sealing : public LoggingFixture {
 protected:
  void SetUp() override {
    LoggingFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Each test gets a fresh verification key and writes the key file of epoch 0 derived from it,
    // so earlier runs play no part in the chain.
    verificationKey_ = seal::NewVerificationKey();
    keyPath_ = (dir_ / "seal.key").string();
    ASSERT_TRUE(seal::WriteSealingKeyFile(keyPath_, 0, seal::FirstEpochKey(verificationKey_), seal::KeyBytes{}).ok());
    server_->settings.Seal = true;
    server_->settings.SealKeyFile = kx::Utf8ToUtf16(keyPath_);
  }

  // The records of the logbooks' Seals tables, in this order.
  std::vector<StoredSeal> Chain(const std::vector<std::u16string>& logbooks) {
    std::vector<StoredSeal> all;
    for (const std::u16string& name : logbooks) {
      std::unique_ptr<kxdb::Connection> db;
      EXPECT_KX_OK(kxdb::OpenStore(StoreOf(name), false, &db));
      if (!db) continue;
      // The server engine keeps a Seals table for each logbook and needs its name. The file engine
      // has one Seals table in each logbook file, so the name is empty.
      EXPECT_KX_OK(ReadLogbookSeals(*db, Server() ? name : u"",
                                    [&](const StoredSeal& s) { all.push_back(s); }));
    }
    return all;
  }
  seal::VerifyReport Verify(const std::vector<std::u16string>& logbooks) {
    seal::VerifyOptions options;
    options.verificationKey = &verificationKey_;
    seal::ChainVerifier verifier(options);
    // Records are fed in the order of the logbooks given, so the list must follow the chain's
    // order.
    for (const StoredSeal& s : Chain(logbooks)) verifier.Add(s.record, s.seal);
    return verifier.Finish();
  }
  // The kinds of the chain's records, e.g. "1 7 2 2".
  std::string Kinds(const std::vector<std::u16string>& logbooks) {
    std::string out;
    for (const StoredSeal& s : Chain(logbooks)) {
      out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(s.kind));
    }
    return out;
  }
  void Tamper(std::u16string_view sql) {
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(kToday), false, &db));
    ASSERT_KX_OK(db->Execute(sql));
  }
  std::u16string Table(std::u16string_view base) const {
    // The server engine's tables carry the logbook's name after "#". A file holds the plain table
    // names.
    return Server() ? u"\"" + std::u16string(base) + u"#" + kToday + u"\"" : u"\"" + std::u16string(base) + u"\"";
  }

  void CloseLogbookForTest() {
    // Closes the logbook and drops its parked session under the lock, so the store is closed
    // before the test reads or changes it directly.
    NamedLockGuard lock(LogbookLock(), "test");
    server_->logbook().CloseLogbook();
    server_->logbook().DropParkedSession();
  }

  seal::SecretKey verificationKey_;
  std::string keyPath_;
};

TEST_P(Sealing, EntriesAndBatchEntriesGetTheirSealsAndTheChainVerifies) {
  ASSERT_EQ(Log(5, 1, u"first"), S_OK);
  RefuseParam1Bad();
  for (bool fastSave : {false, true}) {
    SCOPED_TRACE(fastSave);
    server_->settings.FastSave = fastSave;
    ASSERT_EQ(Log(5, 1, u"one"), S_OK);
    // A time below a millisecond: the server keeps milliseconds, and the
    // seal covers what it keeps.
    ASSERT_EQ(Log(5, 2, u"two", 0, nullptr, 46368.123456789), S_OK);
    BatchArg batch(6);
    // The second batch entry, with Param1 "bad", is refused in each of the four batches. The
    // batch's fourth time stamp just above a half is a sub-millisecond value like the single
    // entry's.
    batch.Ids(0, {5, 5, 60}).Ids(1, {1, 2, 1}).Stamps(2, {46368.25, 46368.5000001, 46368.75})
        .Names(3, {u"b1", u"b2", u"b3"}).Names(4, {u"P", u"bad", u"P"}).Ids(5, {1, 2, 3});
    // The refused entry takes its seal with it; the others keep theirs.
    ASSERT_EQ(LogBatch(batch), kRefused);
    ASSERT_EQ(LogBatch(batch), kRefused);
  }
  server_->settings.FastSave = false;
  CloseLogbookForTest();
  // Chain start, logbook start, 1 + 2 * (2 + 2 + 2) entries.
  EXPECT_EQ(StoredToday(), 13u);
  // Kind 1 starts the chain, 7 starts the logbook, and 13 entries of kind 2 follow. The refused
  // entries left no record.
  EXPECT_EQ(Kinds({kToday}), "1 7 2 2 2 2 2 2 2 2 2 2 2 2 2");
  std::vector<StoredSeal> chain = Chain({kToday});
  std::set<int64_t> sealedIds;
  for (const StoredSeal& s : chain) {
    EXPECT_FALSE(s.entryMissing);
    if (s.entryId) sealedIds.insert(*s.entryId);
  }
  // Every seal names a distinct stored entry: 13 entries, 13 IDs.
  EXPECT_EQ(sealedIds.size(), 13u);
  const seal::VerifyReport report = Verify({kToday});
  EXPECT_EQ(report.outcome, seal::VerifyReport::Outcome::kIntact) << report.Describe();
  EXPECT_EQ(report.records, 15u);
}

TEST_P(Sealing, AnEntryWhoseSealCannotBeStoredIsNotStoredEither) {
  ASSERT_EQ(Log(5, 1, u"one"), S_OK);
  CloseLogbookForTest();
  // A Seals table that takes no seal: the entry must go with its seal.
  Tamper(u"DROP TABLE " + Table(u"Seals"));
  Tamper(u"CREATE TABLE " + Table(u"Seals") + u" (\"Position\" integer)");
  // The results of these calls are not checked: what matters is that neither "two" nor the batch
  // was stored without its seal.
  Log(5, 1, u"two");
  BatchArg batch(6);
  batch.Ids(0, {5, 5}).Ids(1, {1, 2}).Names(3, {u"b1", u"b2"});
  LogBatch(batch);
  EXPECT_EQ(StoredToday(), 1u);
}

TEST_P(Sealing, AChangedEntryIsFoundAtItsPlace) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Log(5, 1, u"entry"), S_OK);
  CloseLogbookForTest();
  // Entry 2 is changed after sealing, so verification must break at its record.
  Tamper(u"UPDATE " + Table(u"Logbook") + u" SET \"Text\" = 'x' WHERE \"ID\" = 2");
  const seal::VerifyReport report = Verify({kToday});
  ASSERT_EQ(report.outcome, seal::VerifyReport::Outcome::kBroken) << report.Describe();
  // Chain start, logbook start, entry 1, entry 2.
  EXPECT_EQ(report.firstBreak->index, 3u);
  EXPECT_EQ(report.firstBreak->logbook, kToday);
}

TEST_P(Sealing, APageOutEndsTheEpochAndTheNextLogbookContinuesTheChain) {
  for (bool fastSave : {true, false}) {
    SCOPED_TRACE(fastSave);
    server_->settings.FastSave = fastSave;
    ASSERT_EQ(Log(5, 1, u"day one"), S_OK);
    // The first pass moves to the next day and the second to the day after, so each pass pages out
    // once and ends one epoch. Kind 6 is the epoch seal at the end of each logbook paged out.
    clock_.SetLocal(2026, 12, fastSave ? 13 : 14, 10, 0, 0);
    ASSERT_EQ(Log(5, 1, u"next day"), S_OK);
  }
  CloseLogbookForTest();
  const std::vector<std::u16string> days = {kToday, u"2026-12-13", u"2026-12-14"};
  EXPECT_EQ(Kinds({kToday}), "1 7 2 6");
  EXPECT_EQ(Kinds({u"2026-12-13"}), "7 2 2 6");
  EXPECT_EQ(Kinds({u"2026-12-14"}), "7 2");
  const seal::VerifyReport report = Verify(days);
  EXPECT_EQ(report.outcome, seal::VerifyReport::Outcome::kIntact) << report.Describe();
  EXPECT_EQ(report.logbooks, 3u);
  EXPECT_EQ(report.epochs, 2u);
  uint64_t epoch = 0;
  seal::SecretKey key;
  ASSERT_TRUE(seal::ReadSealingKeyFile(keyPath_, &epoch, &key).ok());
  // Two page-outs move the key file to epoch 2, holding the key derived from the verification key
  // for that epoch.
  EXPECT_EQ(epoch, 2u);
  EXPECT_TRUE(key == seal::EpochKeyFromVerificationKey(verificationKey_, 2));
  // A new start of the server continues from the key file and the table.
  {
    NamedLockGuard lock(LogbookLock(), "test");
    // Forgetting the chain acts like a new start: the next entry must pick the chain up from the
    // key file and the Seals table.
    server_->seals().DropChain();
  }
  ASSERT_EQ(Log(5, 1, u"after a start"), S_OK);
  CloseLogbookForTest();
  EXPECT_EQ(Verify(days).outcome, seal::VerifyReport::Outcome::kIntact);
}

TEST_P(Sealing, AStopSealsTheEpochAndAStartIntoANewLogbookContinuesTheChain) {
  ASSERT_EQ(Log(5, 1, u"before the stop"), S_OK);
  {
    NamedLockGuard lock(LogbookLock(), "test");
    // The stop writes the epoch seal, kind 6, before the logbook is closed.
    server_->seals().Stop();
    server_->logbook().CloseLogbook();
    server_->logbook().DropParkedSession();
  }
  EXPECT_EQ(Kinds({kToday}), "1 7 2 6");
  // The next run begins the next day's logbook: it finds the chain's end in
  // the stopped one.
  clock_.SetLocal(2026, 12, 13, 10, 0, 0);
  ASSERT_EQ(Log(5, 1, u"after the start"), S_OK);
  CloseLogbookForTest();
  EXPECT_EQ(Kinds({u"2026-12-13"}), "7 2");
  const seal::VerifyReport report = Verify({kToday, u"2026-12-13"});
  EXPECT_EQ(report.outcome, seal::VerifyReport::Outcome::kIntact) << report.Describe();
  EXPECT_EQ(report.epochs, 1u);
}

TEST_P(Sealing, TheFirstLoadAfterACrashEndsTheInterruptedEpoch) {
  ASSERT_EQ(Log(5, 1, u"one"), S_OK);
  ASSERT_EQ(Log(5, 1, u"two"), S_OK);
  CloseLogbookForTest();
  // A run that ended without its stop seal. The epoch timer reads the
  // chain's state under the lock, so the test changes it under the lock too.
  {
    NamedLockGuard lock(LogbookLock(), "test");
    // The run is forgotten without its stop seal. The next entry first ends the interrupted epoch,
    // which puts a 6 between "two" and "three", and the key file moves to epoch 1.
    server_->seals().ForgetForTesting(/*newRun=*/true, /*newWriter=*/false);
  }
  ASSERT_EQ(Log(5, 1, u"three"), S_OK);
  CloseLogbookForTest();
  EXPECT_EQ(Kinds({kToday}), "1 7 2 2 6 2");
  const seal::VerifyReport report = Verify({kToday});
  EXPECT_EQ(report.outcome, seal::VerifyReport::Outcome::kIntact) << report.Describe();
  uint64_t epoch = 0;
  seal::SecretKey key;
  ASSERT_TRUE(seal::ReadSealingKeyFile(keyPath_, &epoch, &key).ok());
  EXPECT_EQ(epoch, 1u);
}

// The sealing key file of another project (or a key file made anew) in
// place of the chain's own is refused before anything is sealed with it,
// whether the chain's end holds a record of the key's epoch (its seal must
// verify under the key) or ends with an epoch seal (the seal the key file
// says its epoch follows must be that one). A key file that is gone is
// named as such. The chain's own file back, logging goes on.
TEST_P(Sealing, AKeyFileOfAnotherChainIsRefusedBeforeAnythingIsSealed) {
  // The chain's own key file is copied here before each foreign one replaces it, and copied back
  // after each refusal.
  const std::string own = keyPath_ + ".own";
  const seal::SecretKey otherV = seal::NewVerificationKey();
  // Acts as a new process: the chain's state is forgotten and the key file's lock file is removed.
  auto newProcess = [&] {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->seals().ForgetForTesting(/*newRun=*/false, /*newWriter=*/false);
    std::filesystem::remove(keyPath_ + ".lock");
  };
  auto refused = [&](const char* what, const std::string& message) {
    SCOPED_TRACE(what);
    const size_t before = Count(kToday);
    newProcess();
    // The entry with a foreign key fails, is not stored, and the reason appears in the runtime
    // log. With the own key back, logging goes on.
    EXPECT_NE(Log(5, 1, u"with a foreign key"), S_OK);
    EXPECT_EQ(Count(kToday), before);
    EXPECT_NE(runtimeLog_.Text().find(message), std::string::npos) << runtimeLog_.Text();
    std::filesystem::copy_file(own, keyPath_, std::filesystem::copy_options::overwrite_existing);
    newProcess();
    ASSERT_EQ(Log(5, 1, u"with its own key"), S_OK);
  };
  auto foreign = [&](uint64_t epoch, const std::optional<seal::Seal>& anchor) {
    std::filesystem::copy_file(keyPath_, own, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(keyPath_);
    ASSERT_TRUE(seal::WriteSealingKeyFile(keyPath_, epoch,
                                          seal::EpochKeyFromVerificationKey(otherV, epoch), anchor)
                    .ok());
  };
  ASSERT_EQ(Log(5, 1, u"one"), S_OK);
  uint64_t epoch = 0;
  seal::SecretKey key;
  std::optional<seal::Seal> anchor;
  ASSERT_TRUE(seal::ReadSealingKeyFile(keyPath_, &epoch, &key, &anchor).ok());
  ASSERT_EQ(epoch, 0u);
  ASSERT_EQ(anchor, seal::Seal{});
  // The chain ends with an entry of epoch 0: another chain's key of epoch 0.
  foreign(0, seal::Seal{});
  refused("a record of the key's epoch", "does not belong to this project's seal chain");
  // The chain ends with an epoch seal: another key file of the next epoch,
  // with the seal its own chain's epoch followed.
  {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->seals().Stop();
  }
  CloseLogbookForTest();
  ASSERT_TRUE(seal::ReadSealingKeyFile(keyPath_, &epoch, &key, &anchor).ok());
  ASSERT_EQ(epoch, 1u);
  ASSERT_TRUE(anchor);
  seal::Seal otherAnchor = *anchor;
  // One flipped bit makes the anchor differ from the epoch seal the chain really ends with.
  otherAnchor[0] ^= 1;
  foreign(epoch, otherAnchor);
  refused("an epoch seal at the end", "does not belong to this project's seal chain");
  // A key file made anew: at epoch 0, behind the chain, and its key
  // evolved does not seal the chain's newest record either.
  foreign(0, seal::Seal{});
  refused("a new key file", "does not belong to this project's seal chain");
  // Gone.
  std::filesystem::copy_file(keyPath_, own, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(keyPath_);
  refused("no key file", "is gone");
  CloseLogbookForTest();
  const seal::VerifyReport report = Verify({kToday});
  EXPECT_EQ(report.outcome, seal::VerifyReport::Outcome::kIntact) << report.Describe();
}

// A sealed logbook file found damaged, when it is opened or when it refuses
// an entry, is set aside: the chain goes on in the new file of its name
// after a gap that a sealed set-aside record accounts for, and verifies,
// naming the set-aside. Logging never stops for it.
TEST_P(Sealing, TheChainGoesOnAcrossADamagedLogbookSetAside) {
  // Only the file engine has logbook files that can be damaged and set aside.
  if (Server()) GTEST_SKIP() << "logbook files only";
  ASSERT_EQ(Log(5, 1, u"the day before"), S_OK);
  // Damaged while closed (found at the opening), then while open (found
  // by the insert), each on a day of its own.
  for (const bool whileOpen : {false, true}) {
    SCOPED_TRACE(whileOpen);
    const std::u16string day = whileOpen ? u"2026-12-14" : u"2026-12-13";
    const std::string path = kx::Utf16ToUtf8(StoreOf(day).databaseName);
    clock_.SetLocal(2026, 12, whileOpen ? 14 : 13, 10, 0, 0);
    ASSERT_EQ(Log(5, 1, u"one"), S_OK);
    ASSERT_EQ(Log(5, 1, u"two"), S_OK);
    if (whileOpen) {
      // Another hand overwrites the entry table's root page while the file
      // is open: the next insert fails as damaged.
      {
        NamedLockGuard lock(LogbookLock(), "test");
        server_->logbook().DropParkedSession();
      }
      std::unique_ptr<kxdb::Connection> db;
      ASSERT_KX_OK(kxdb::OpenStore(StoreOf(day), false, &db));
      std::vector<kxdb::Row> rows;
      ASSERT_KX_OK(
          db->Query(u"SELECT rootpage FROM sqlite_master WHERE name = 'Logbook'", {}, &rows));
      const int64_t root = std::get<int64_t>(rows[0][0]);
      rows.clear();
      ASSERT_KX_OK(db->Query(u"PRAGMA page_size", {}, &rows));
      const int64_t pageSize = std::get<int64_t>(rows[0][0]);
      db.reset();
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      // Pages are numbered from 1, so the root page starts at (root - 1) × page size. Overwriting
      // it spoils the entry table while the file is still open elsewhere.
      f.seekp((root - 1) * pageSize);
      const std::string junk(static_cast<size_t>(pageSize), '\xA5');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    } else {
      CloseLogbookForTest();
      // The closed file is replaced by 8192 bytes that are no store, so the next opening finds it
      // damaged.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
    }
    ASSERT_EQ(Log(5, 1, u"after"), S_OK);
    ASSERT_EQ(Log(5, 1, u"and on"), S_OK);
    CloseLogbookForTest();
    // The damaged file is set aside under the day's name followed by "xERROR.KXL", and a new file
    // of the day's name takes the following entries.
    EXPECT_TRUE(fs::exists(fs::path(path).parent_path() / (kx::Utf16ToUtf8(day) + "xERROR.KXL")));
    // The new file holds the logbook start, the set-aside record (kind 9) and the two entries
    // after it.
    EXPECT_EQ(Kinds({day}), "7 9 2 2");
  }
  const std::vector<std::u16string> days = {kToday, u"2026-12-13", u"2026-12-14"};
  seal::VerifyReport report = Verify(days);
  EXPECT_EQ(report.outcome, seal::VerifyReport::Outcome::kIntact) << report.Describe();
  ASSERT_EQ(report.setAside.size(), 2u);
  EXPECT_EQ(report.setAside[0].logbook, u"2026-12-13");
  EXPECT_EQ(report.setAside[0].file, u"2026-12-13xERROR.KXL");
  EXPECT_EQ(report.setAside[1].file, u"2026-12-14xERROR.KXL");
  EXPECT_NE(report.Describe().find("set aside as \"2026-12-14xERROR.KXL\""), std::string::npos);
  // The key file moved on with the chain: a start from the stores goes on.
  {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->seals().DropChain();
  }
  ASSERT_EQ(Log(5, 1, u"after a start"), S_OK);
  CloseLogbookForTest();
  EXPECT_EQ(Verify(days).outcome, seal::VerifyReport::Outcome::kIntact);
  // Without its set-aside record the gap is a logbook gone unaccounted.
  {
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(u"2026-12-14"), false, &db));
    // With the kind 9 record deleted, nothing accounts for the damaged file, and the verifier
    // reports a missing logbook.
    ASSERT_KX_OK(db->Execute(u"DELETE FROM Seals WHERE Kind = 9"));
  }
  report = Verify(days);
  EXPECT_EQ(report.outcome, seal::VerifyReport::Outcome::kBroken);
  ASSERT_TRUE(report.firstBreak);
  EXPECT_EQ(report.firstBreak->kind, seal::BreakKind::kLogbookMissing) << report.Describe();
}

TEST_P(Sealing, TheTimerEndsEpochsWhileNothingIsLogged) {
  // With EpochTimer's fifteen looks an interval, 150 ms means a look every 10 ms, so an epoch ends
  // at most 10 ms late.
  server_->seals().SetIntervalsForTesting(std::chrono::milliseconds(150), kSealTurnWait);
  ASSERT_EQ(Log(5, 1, u"one"), S_OK);
  // Two epochs end without an entry; the wait is bounded, not measured.
  uint64_t epoch = 0;
  // Waits up to 500 × 10 ms for epoch 2 and stops as soon as it is reached. The key file is read
  // under the lock because the timer changes it under that lock.
  for (int i = 0; i < 500 && epoch < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    NamedLockGuard lock(LogbookLock(), "test");
    seal::SecretKey key;
    ASSERT_TRUE(seal::ReadSealingKeyFile(keyPath_, &epoch, &key).ok());
  }
  ASSERT_GE(epoch, 2u);
  server_->seals().StopTimer();
  CloseLogbookForTest();
  const std::string kinds = Kinds({kToday});
  // A prefix check: at least two epoch seals follow the entry, and further ones may appear before
  // the timer stops.
  EXPECT_EQ(kinds.rfind("1 7 2 6 6", 0), 0u) << kinds;
  const seal::VerifyReport report = Verify({kToday});
  EXPECT_EQ(report.outcome, seal::VerifyReport::Outcome::kIntact) << report.Describe();
  EXPECT_GE(report.epochs, 2u);
}

// A key file past its first epoch with no sealed logbook in this store (the
// chain is in another engine's stores): the entries are kept, unsealed.
TEST_P(Sealing, EntriesAreKeptUnsealedWhereNoChainCanBegin) {
  // A key file at epoch 3 with no anchor, and no sealed logbook in this store, leaves no chain to
  // continue from. The entries are stored unsealed, and no Seals table is created.
  ASSERT_TRUE(seal::WriteSealingKeyFile(keyPath_, 3,
                                        seal::EpochKeyFromVerificationKey(verificationKey_, 3),
                                        std::nullopt)
                  .ok());
  ASSERT_EQ(Log(5, 1, u"one"), S_OK);
  BatchArg batch(6);
  batch.Ids(0, {5, 5}).Ids(1, {1, 2}).Names(3, {u"b1", u"b2"});
  ASSERT_EQ(LogBatch(batch), S_OK);
  CloseLogbookForTest();
  EXPECT_EQ(StoredToday(), 3u);
  std::unique_ptr<kxdb::Connection> db;
  ASSERT_KX_OK(kxdb::OpenStore(StoreOf(kToday), false, &db));
  bool sealed = true;
  ASSERT_KX_OK(db->TableExists(SealsTableName(Server(), kToday), &sealed));
  EXPECT_FALSE(sealed);
  EXPECT_NE(runtimeLog_.Text().find("entries are stored unsealed"), std::string::npos)
      << runtimeLog_.Text();
}

TEST_P(Sealing, SizeControlSealsEachRemovalAndWhatRemainsVerifies) {
  // With only 2 files kept, the two oldest logbooks are removed as later days begin.
  server_->settings.MaxFiles = 2;
  ASSERT_EQ(server_->SetLogFilePath(nullptr), S_OK);
  ASSERT_EQ(Log(5, 1, u"day 12"), S_OK);
  for (int day : {13, 14, 15}) {
    clock_.SetLocal(2026, 12, day, 10, 0, 0);
    ASSERT_EQ(Log(5, 1, u"day"), S_OK);
  }
  CloseLogbookForTest();
  std::vector<std::u16string> kept = Logbooks();
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::u16string>{u"2026-12-14", u"2026-12-15"}));
  // Each removal is recorded where the chain ended then: 2026-12-12's at the
  // page-out from 2026-12-14, 2026-12-13's at the last close.
  EXPECT_EQ(Kinds({u"2026-12-14"}), "7 2 8 6");
  EXPECT_EQ(Kinds({u"2026-12-15"}), "7 2 8");
  const seal::VerifyReport report = Verify({u"2026-12-14", u"2026-12-15"});
  EXPECT_EQ(report.outcome, seal::VerifyReport::Outcome::kIntact) << report.Describe();
  EXPECT_EQ(report.removedLogbooks,
            (std::vector<std::u16string>{u"2026-12-12", u"2026-12-13"}));
  // What remains starts past epoch 0: its earlier epochs went with the removed logbooks.
  EXPECT_GT(report.firstEpoch, 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, Sealing, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);

}  // namespace
}  // namespace kxls
