// The historical file index: its file, its refresh, the ranges and listings
// of logbooks, the logbook to continue at start-up, the requests for a new
// logbook and size control, on both engines.
#include "history/logbook_index.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "logbook/server_listings.h"
#include "kx/registry.h"
#include "logbook/create_db.h"
#include "logbook/current_logbook.h"
#include "logbook/size_control.h"
#include "store/store_files.h"
#include "logbook/testing/logbook_fixture.h"
#include "runtime/testing/fake_kernel.h"
#include "runtime/testing/value_block.h"
#include "runtime/kernel_link.h"
#include "testing/status_assert.h"

namespace kxls {
namespace {

using kxtest::Engine;
namespace fs = std::filesystem;

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteBytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string U8(std::u16string_view s) { return kx::Utf16ToUtf8(s); }

// UTF-16LE bytes of a text.
std::string Le(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

double DoubleAt(const std::string& bytes, size_t pos) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<uint8_t>(bytes.at(pos + i));
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The DATE of a local calendar time (days since 1899-12-30).
DATE Local(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  using namespace std::chrono;
  const sys_days day{year{y} / mo / d};
  const sys_days epoch{year{1899} / 12 / 30};
  return (day - epoch).count() + (h * 3600 + mi * 60 + s) / 86400.0;
}

// Sets a file's modification time to a local calendar time.
void SetModified(const fs::path& p, int y, int mo, int d, int h) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_isdst = -1;
  const struct timespec times[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// --- the index file's bytes --------------------------------------------

// One record: the name's units, zero-filled to 520 bytes, then two doubles.
std::string Record(std::u16string_view name, double first, double last) {
  std::string r = Le(name);
  r.resize(520, '\0');
  for (double d : {first, last}) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    for (int i = 0; i < 8; ++i) r += static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  return r;
}

TEST(IndexFile, RecordsArePinnedByteForByte) {
  const std::vector<LogFileIndexEntry> entries = {{u"/L/\u00e4\u20ac.KXL", 46000.5, -1.25},
                                                  {u"/L/b.KXL", 0, 0}};
  std::string expected = "\xFF\xFE";
  // Units little-endian, U+00E4 and U+20AC included; zero fill to 520 bytes.
  expected += std::string("/\0L\0/\0\xE4\0\xAC\x20.\0K\0X\0L\0", 18) + std::string(502, '\0');
  expected += std::string("\x00\x00\x00\x00\x10\x76\xE6\x40", 8);  // 46000.5
  expected += std::string("\x00\x00\x00\x00\x00\x00\xF4\xBF", 8);  // -1.25
  expected += std::string("/\0L\0/\0b\0.\0K\0X\0L\0", 16) + std::string(504 + 16, '\0');
  ASSERT_EQ(expected.size(), 2u + 2 * 536);
  EXPECT_EQ(EncodeIndexFile(entries), expected);

  std::vector<LogFileIndexEntry> decoded;
  ASSERT_TRUE(DecodeIndexFile(expected, &decoded));
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].Name, entries[0].Name);
  EXPECT_EQ(decoded[0].FirstTime, 46000.5);
  EXPECT_EQ(decoded[0].LastTime, -1.25);
  EXPECT_EQ(decoded[1].Name, u"/L/b.KXL");
}

TEST(IndexFile, DecodingTakesWholeRecordsAfterTheMark) {
  const std::string a = Record(u"/L/a.KXL", 1, 2), b = Record(u"/L/b.KXL", 3, 4);
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::vector<std::u16string> names;
  } cases[] = {
      {"empty", "", false, {}},
      {"one byte", "\xFF", false, {}},
      {"big-endian mark", "\xFE\xFF" + a, false, {}},
      {"no mark", a, false, {}},
      {"mark only", "\xFF\xFE", true, {}},
      {"two records", "\xFF\xFE" + a + b, true, {u"/L/a.KXL", u"/L/b.KXL"}},
      {"a short last record is ignored", "\xFF\xFE" + a + b.substr(0, 535), true, {u"/L/a.KXL"}},
      {"a name ends at its first zero unit",
       "\xFF\xFE" + Record(std::u16string(u"ab\0cd", 5), 0, 0), true, {u"ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<LogFileIndexEntry> decoded = {{u"stale", 9, 9}};
    EXPECT_EQ(DecodeIndexFile(c.bytes, &decoded), c.valid);
    std::vector<std::u16string> names;
    for (const auto& e : decoded) names.push_back(e.Name);
    EXPECT_EQ(names, c.names);
  }
}

// LogFileIndex::Load and Write on a file of the test's own.
class IndexFileLoad : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("index_load_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File() const { return (dir_ / "Plant1_Logbook.KXY").string(); }
  std::vector<std::u16string> Names() const {
    std::vector<std::u16string> names;
    for (const auto& e : index_.Snapshot()) names.push_back(e.Name);
    return names;
  }

  fs::path dir_;
  LogFileIndex index_;
};

TEST_F(IndexFileLoad, OfOneNameInTwoCasesTheFirstRecordWins) {
  WriteBytes(File(), "\xFF\xFE" + Record(u"/L/Day.KXL", 1, 2) + Record(u"/L/DAY.KXL", 3, 4) +
                         Record(u"/L/day.kxl", 5, 6));
  index_.Load(File());
  EXPECT_EQ(Names(), std::vector<std::u16string>{u"/L/Day.KXL"});
  LogFileIndexEntry e;
  ASSERT_TRUE(index_.Find(u"/L/Day.KXL", &e));
  EXPECT_EQ(e.FirstTime, 1);
  EXPECT_EQ(e.LastTime, 2);
  EXPECT_FALSE(index_.Find(u"/L/DAY.KXL", &e));  // the lookup is exact
  // The file no longer matches the index: the next write replaces it.
  index_.WriteChanged(File(), false);
  EXPECT_EQ(Bytes(File()), "\xFF\xFE" + Record(u"/L/Day.KXL", 1, 2));
}

TEST_F(IndexFileLoad, AFileWithoutItsMarkIsDeletedAndTheIndexStartsEmpty) {
  index_.Insert({u"/L/old.KXL", 1, 2}, false);
  WriteBytes(File(), Record(u"/L/a.KXL", 1, 2));
  index_.Load(File());
  EXPECT_TRUE(Names().empty());
  EXPECT_FALSE(fs::exists(File()));
  // An empty index writes no file.
  index_.WriteChanged(File(), false);
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(IndexFileLoad, AShortLastRecordIsIgnoredAndWrittenAway) {
  const std::string whole = "\xFF\xFE" + Record(u"/L/a.KXL", 1, 2);
  WriteBytes(File(), whole + Record(u"/L/b.KXL", 3, 4).substr(0, 300));
  index_.Load(File());
  EXPECT_EQ(Names(), std::vector<std::u16string>{u"/L/a.KXL"});
  index_.WriteChanged(File(), false);
  EXPECT_EQ(Bytes(File()), whole);
}

TEST_F(IndexFileLoad, NamesThatMeetOnceCutToTheirWidthAreOneEntry) {
  // 260 units without a terminator: the index keeps 259, and two names
  // that differ only in their last unit become the same name.
  const std::u16string stem(259, u'a');
  WriteBytes(File(), "\xFF\xFE" + Record(stem + u"b", 1, 2) + Record(stem + u"c", 3, 4));
  index_.Load(File());
  EXPECT_EQ(Names(), std::vector<std::u16string>{stem});
  LogFileIndexEntry e;
  ASSERT_TRUE(index_.Find(stem, &e));
  EXPECT_EQ(e.FirstTime, 1);
  EXPECT_TRUE(index_.MarkSeen(stem));
  EXPECT_EQ(index_.SweepUnseen(), 0u);
  EXPECT_EQ(Names(), std::vector<std::u16string>{stem});
}

TEST_F(IndexFileLoad, WritesInCaseInsensitiveOrderAndOnlyWhatChanged) {
  for (const char16_t* n : {u"/L/c.KXL", u"/L/A.KXL", u"/L/b.KXL"}) index_.Insert({n, 1, 2}, false);
  index_.WriteChanged(File(), false);
  const std::string written = Bytes(File());
  EXPECT_EQ(written, "\xFF\xFE" + Record(u"/L/A.KXL", 1, 2) + Record(u"/L/b.KXL", 1, 2) +
                         Record(u"/L/c.KXL", 1, 2));
  // The same range again is no change; a new range rewrites that record.
  ASSERT_TRUE(index_.Update(u"/L/b.KXL", 1, 2));
  EXPECT_FALSE(index_.dirty());
  ASSERT_TRUE(index_.Update(u"/L/b.KXL", 1, 7.5));
  index_.WriteChanged(File(), false);
  EXPECT_EQ(Bytes(File()), "\xFF\xFE" + Record(u"/L/A.KXL", 1, 2) + Record(u"/L/b.KXL", 1, 7.5) +
                               Record(u"/L/c.KXL", 1, 2));
}

// A disk that refuses the in-place write of a record (full, or failing):
// the index is written whole instead, and the file still holds every range.
TEST_F(IndexFileLoad, ARecordThatCannotBeWrittenInPlaceIsWrittenWhole) {
  class FailingWrites : public kx::Env::File {
   public:
    explicit FailingWrites(std::unique_ptr<kx::Env::File> f) : f_(std::move(f)) {}
    kx::Status Read(uint64_t o, size_t n, char* out, size_t* got) override {
      return f_->Read(o, n, out, got);
    }
    kx::Status Write(uint64_t, std::string_view) override {
      return kx::Status::IoError("no space left on device");
    }
    kx::Status Truncate(uint64_t n) override { return f_->Truncate(n); }
    kx::Status Sync() override { return f_->Sync(); }
    kx::Status Stat(kx::Env::FileStat* st) override { return f_->Stat(st); }
    kx::Status TryLock(bool* taken) override { return f_->TryLock(taken); }
    void Unlock() override { f_->Unlock(); }

   private:
    std::unique_ptr<kx::Env::File> f_;
  };
  class FullDisk : public kx::EnvWrapper {
   public:
    FullDisk() : EnvWrapper(kx::Env::Default()) {}
    kx::Status OpenFile(const std::string& p, OpenMode how, int mode,
                        std::unique_ptr<File>* f) override {
      ++opened;
      kx::Status st = target()->OpenFile(p, how, mode, f);
      if (st.ok()) *f = std::make_unique<FailingWrites>(std::move(*f));
      return st;
    }
    int opened = 0;
  };
  for (const char16_t* n : {u"/L/A.KXL", u"/L/b.KXL"}) index_.Insert({n, 1, 2}, false);
  index_.WriteChanged(File(), false);
  ASSERT_TRUE(index_.Update(u"/L/b.KXL", 1, 7.5));
  FullDisk env;
  kx::Env* previous = kx::Env::SetForTesting(&env);
  index_.WriteChanged(File(), false);
  kx::Env::SetForTesting(previous);
  EXPECT_GE(env.opened, 1);  // the in-place write was tried
  EXPECT_FALSE(index_.dirty());
  EXPECT_EQ(Bytes(File()), "\xFF\xFE" + Record(u"/L/A.KXL", 1, 2) + Record(u"/L/b.KXL", 1, 7.5));
}

// --- the server's index -------------------------------------------------

class HistoryIndex : public kxtest::LogbookFixture {
 protected:
  fs::path IndexFile() const { return dir_ / "data/Plant1_Logbook.KXY"; }
  fs::path MarkerFile() const { return dir_ / "data/Plant1_LogbookLF.KXY"; }
  fs::path LogFile(const std::string& name) const { return dir_ / "Logs" / (name + ".KXL"); }
  // The index key of a logbook: the file path, or the table suffix.
  std::u16string Key(std::u16string_view name) const {
    return Server() ? std::u16string(name) : kx::Utf8ToUtf16(LogFile(U8(name)).string());
  }
  // The store argument of CreateDB for a logbook name.
  std::u16string Store(std::u16string_view name) const { return Key(name); }

  void LogAt(int month, int day, int hour) {
    clock_.SetLocal(2026, month, day, hour, 0, 0);
    ASSERT_EQ(Log(5, 1), S_OK);
  }

  std::vector<std::string> Enum() {
    BSTR* names = nullptr;
    LONG n = -1;
    EXPECT_EQ(server_->EnumLogFiles(&names, &n), S_OK);
    std::vector<std::string> out;
    for (LONG i = 0; i < n; ++i) {
      out.push_back(U8(kx::AsView(names[i])));
      SysFreeString(names[i]);
    }
    CoTaskMemFree(names);
    return out;
  }
  std::vector<std::string> EnumRange(DATE from, DATE to) {
    std::vector<std::string> out;
    for (const auto& n : server_->index().EnumIndexedLogFiles(from, to)) out.push_back(U8(n));
    return out;
  }
  HRESULT Info(std::u16string_view name, DATE* from, DATE* to) {
    kx::BStr b(name);
    return server_->LogFileInfo(b.get(), from, to);
  }

  std::unique_ptr<kxdb::Connection> OpenLogbookStore(const std::u16string& logbook) {
    std::unique_ptr<kxdb::Connection> db;
    EXPECT_KX_OK(kxdb::OpenStore(StoreOf(logbook), false, &db)) << U8(logbook);
    return db;
  }
  // An entry written into a logbook by someone else.
  void AddBehindTheBack(const std::u16string& logbook, DATE date) {
    auto db = OpenLogbookStore(logbook);
    ASSERT_TRUE(db);
    const kxdb::Value v = kxdb::Date{date};
    ASSERT_KX_OK(db->Execute(u"INSERT INTO " + EntryTable(logbook) +
                                 u" (\"CatID\", \"Event\", \"Date\") VALUES (5, 1, ?)",
                             std::span<const kxdb::Value>(&v, 1)));
  }
  // The names of the server database's tables that begin with prefix.
  std::vector<std::string> ServerTables(const std::string& prefix) {
    std::vector<std::string> out;
    std::unique_ptr<kxdb::Connection> db;
    if (!kxdb::OpenStore(StoreOf(u""), false, &db).ok()) return out;
    std::vector<kxdb::Row> rows;
    EXPECT_KX_OK(
        db->Query(u"SELECT table_name FROM information_schema.tables WHERE "
                  u"table_schema = current_schema() ORDER BY 1",
                  {}, &rows));
    for (const auto& r : rows) {
      const std::string name = U8(Text(r[0]));
      if (name.rfind(prefix, 0) == 0) out.push_back(name.substr(prefix.size()));
    }
    return out;
  }
  // The logbooks that exist, by name, sorted.
  std::vector<std::string> Logbooks() {
    if (Server()) return ServerTables("Logbook#");
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "Logs")) {
      const std::string f = e.path().filename().string();
      if (f.size() > 4 && f.substr(f.size() - 4) == ".KXL") {
        out.push_back(f.substr(0, f.size() - 4));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<LogFileIndexEntry> Indexed() { return server_->index().files().Snapshot(); }
  // The number of entries a query of every logbook finds in [from, to].
  LONG QueryCount(DATE from, DATE to) {
    LONG *c = nullptr, *e = nullptr, *p2 = nullptr, *ids = nullptr, count = -1;
    BSTR *users = nullptr, *texts = nullptr, *p1 = nullptr, *files = nullptr;
    DATE* dates = nullptr;
    VARIANT_BOOL* notes = nullptr;
    EXPECT_EQ(server_->GetLogData(0, 0, nullptr, 1033, nullptr, nullptr, from, to, 0, &c, &e,
                                  &users, &dates, &texts, &p1, &p2, &files, &ids, &notes, nullptr,
                                  &count),
              S_OK);
    for (LONG i = 0; i < count; ++i) {
      for (BSTR* a : {users, texts, p1, files}) SysFreeString(a[i]);
    }
    for (void* a :
         std::initializer_list<void*>{c, e, users, dates, texts, p1, p2, files, ids, notes}) {
      CoTaskMemFree(a);
    }
    return count;
  }
};

TEST_P(HistoryIndex, ARefreshThatFindsNothingNewLeavesTheFileAlone) {
  LogAt(12, 12, 10);
  LogAt(12, 13, 10);
  const std::string before = Bytes(IndexFile());
  ASSERT_EQ(before.size(), 2u + 2 * 536);
  // An old time stamp: a rewrite would give the file the present time.
  SetModified(IndexFile(), 2020, 1, 1, 12);
  struct stat old;
  ASSERT_EQ(::stat(IndexFile().c_str(), &old), 0);

  EXPECT_EQ(Enum(), (std::vector<std::string>{"2026-12-12", "2026-12-13"}));
  EXPECT_EQ(Enum(), (std::vector<std::string>{"2026-12-12", "2026-12-13"}));
  server_->index().LoadFileIndex();  // the start-up path: load, then refresh

  EXPECT_EQ(Bytes(IndexFile()), before);
  struct stat now;
  ASSERT_EQ(::stat(IndexFile().c_str(), &now), 0);
  EXPECT_EQ(now.st_mtim.tv_sec, old.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, old.st_mtim.tv_nsec);
}

TEST_P(HistoryIndex, AnEntryWhoseLogbookIsGoneIsDroppedAndTheFileRewritten) {
  LogAt(12, 12, 10);
  // A stored index from an earlier run: one logbook that is there, with a
  // range of its own, and one that is gone.
  WriteBytes(IndexFile(), EncodeIndexFile({{Key(u"2026-12-12"), 1.5, 2.5}, {Key(u"gone"), 3, 4}}));
  server_->index().LoadFileIndex();
  // No stamp vouches for the stored range (a file written by hand has none
  // that belong to it): it is read again from the logbook.
  const DATE ten = Local(2026, 12, 12, 10);
  std::vector<LogFileIndexEntry> stored;
  ASSERT_TRUE(DecodeIndexFile(Bytes(IndexFile()), &stored));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Name, Key(u"2026-12-12"));
  EXPECT_NEAR(stored[0].FirstTime, ten, 1e-6);
  EXPECT_NEAR(stored[0].LastTime, ten, 1e-6);
  DATE from = 0, to = 0;
  EXPECT_EQ(Info(u"2026-12-12", &from, &to), S_FALSE);
  EXPECT_NEAR(from, ten, 1e-6);
  EXPECT_NEAR(to, ten, 1e-6);

  // A historical logbook removed by hand goes at the next refresh.
  LogAt(12, 13, 10);
  if (Server()) {
    auto db = OpenLogbookStore(u"2026-12-12");
    ASSERT_KX_OK(db->Execute(u"DROP TABLE \"Logbook#2026-12-12\""));
  } else {
    ASSERT_KX_OK(kxdb::RemoveStoreFiles(Key(u"2026-12-12")));
  }
  EXPECT_EQ(Enum(), std::vector<std::string>{"2026-12-13"});
  const std::vector<LogFileIndexEntry> left = Indexed();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Name, Key(u"2026-12-13"));
  EXPECT_EQ(Bytes(IndexFile()), EncodeIndexFile(left));
}

TEST_P(HistoryIndex, ClosingTheCurrentLogbookAgainChangesOnlyItsRange) {
  LogAt(12, 12, 10);
  LogAt(12, 13, 10);
  const std::string before = Bytes(IndexFile());
  LogAt(12, 13, 11);  // the same logbook, an hour later
  const std::string after = Bytes(IndexFile());
  ASSERT_EQ(after.size(), before.size());
  const size_t lastTime = 2 + 536 + 528;  // LastTime of the second record
  EXPECT_EQ(after.substr(0, lastTime), before.substr(0, lastTime));
  EXPECT_NEAR(DoubleAt(before, lastTime), Local(2026, 12, 13, 10), 1e-6);
  EXPECT_NEAR(DoubleAt(after, lastTime), Local(2026, 12, 13, 11), 1e-6);
}

TEST_P(HistoryIndex, PagingEntersTheClosedLogbookUnderItsOwnName) {
  server_->settings.FastSave = true;  // the logbook stays open until the page
  server_->settings.MaxSizeKb = 1000000;
  LogAt(12, 12, 10);
  LogAt(12, 12, 11);
  LogAt(12, 13, 9);  // closes 2026-12-12 and opens 2026-12-13
  const std::vector<LogFileIndexEntry> indexed = Indexed();
  ASSERT_EQ(indexed.size(), 1u);
  EXPECT_EQ(U8(indexed[0].Name), U8(Key(u"2026-12-12")));
  EXPECT_NEAR(indexed[0].FirstTime, Local(2026, 12, 12, 10), 1e-6);
  EXPECT_NEAR(indexed[0].LastTime, Local(2026, 12, 12, 11), 1e-6);
  if (!Server()) {
    // The closed file's size counts, not that of the one just opened.
    EXPECT_GT(FileSizeKb(Key(u"2026-12-12")), 0);
    EXPECT_EQ(server_->logbook().sizeTotals().sizeKb, FileSizeKb(Key(u"2026-12-12")));
  }
}

TEST_P(HistoryIndex, LogFileInfoAnswersFromTheIndexOrReadsTheLogbook) {
  LogAt(12, 12, 10);
  AddBehindTheBack(u"2026-12-12", Local(2026, 12, 12, 11));
  AddBehindTheBack(u"2026-12-12", Local(2026, 12, 12, 7));  // back-dated
  // Indexed: S_FALSE with the range of the index, which follows what the
  // logbook holds, whoever wrote it.
  for (const char16_t* name : {u"2026-12-12", u""}) {  // "" is the current logbook
    SCOPED_TRACE(U8(name));
    DATE from = -1, to = -1;
    EXPECT_EQ(Info(name, &from, &to), S_FALSE);
    EXPECT_NEAR(from, Local(2026, 12, 12, 7), 1e-6);
    EXPECT_NEAR(to, Local(2026, 12, 12, 11), 1e-6);
  }

  // Not indexed: S_OK with MIN and MAX read from it, and still not indexed.
  ASSERT_TRUE(server_->logbook().CreateDB(Store(u"other"), false, false));
  AddBehindTheBack(u"other", Local(2026, 12, 12, 17));
  AddBehindTheBack(u"other", Local(2026, 12, 12, 9));
  DATE from = -1, to = -1;
  EXPECT_EQ(Info(u"other", &from, &to), S_OK);
  EXPECT_NEAR(from, Local(2026, 12, 12, 9), 1e-6);
  EXPECT_NEAR(to, Local(2026, 12, 12, 17), 1e-6);
  EXPECT_EQ(Indexed().size(), 1u);

  // Unreadable, or no name (a NUL inside does not name the logbook before
  // it): S_FALSE with 0..0, and nothing made.
  for (const std::u16string& name :
       {std::u16string(u"missing"), std::u16string(u"2026-12-12\0x", 12)}) {
    SCOPED_TRACE(U8(name));
    from = to = -1;
    EXPECT_EQ(Info(name, &from, &to), S_FALSE);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 0);
  }
  EXPECT_EQ(Logbooks(), (std::vector<std::string>{"2026-12-12", "other"}));
}

// A range in the index is trusted while the stamp it was read under still
// describes the file; the stamps outlive the process in the stamps file.
TEST_P(HistoryIndex, AStoredRangeHoldsOnlyWhileItsFileIsUnchanged) {
  if (Server()) GTEST_SKIP() << "server logbooks are read again at every refresh";
  LogAt(12, 12, 10);
  {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->logbook().DropParkedSession();
  }
  const std::string path = LogFile("2026-12-12").string();
  SetModified(path, 2026, 12, 12, 10);
  // Long after every time of the file: its stamp has settled.
  clock_.SetLocal(2030, 1, 1, 0, 0, 0);
  EXPECT_EQ(Enum(), std::vector<std::string>{"2026-12-12"});
  ASSERT_EQ(Indexed().size(), 1u);
  const StoreStamp stamp = TakeStoreStamp(path);
  ASSERT_TRUE(stamp.known());
  EXPECT_EQ(Indexed()[0].stamp, stamp);

  // Another process left the stamps and a range beside the index file: a
  // starting process trusts the range without reading the logbook.
  server_->index().files().Update(Key(u"2026-12-12"), 1.0, 2.0, stamp);
  server_->index().WriteFileIndex();
  server_->index().files().Clear();
  server_->index().files().Load(IndexFile().string());
  ASSERT_EQ(Indexed().size(), 1u);
  EXPECT_EQ(Indexed()[0].stamp, stamp);
  DATE from = 0, to = 0;
  EXPECT_EQ(Info(u"2026-12-12", &from, &to), S_FALSE);
  EXPECT_EQ(from, 1.0);
  EXPECT_EQ(to, 2.0);

  // Written since: read again.
  AddBehindTheBack(u"2026-12-12", Local(2026, 12, 11, 23));
  SetModified(path, 2026, 12, 12, 11);
  EXPECT_EQ(EnumRange(Local(2026, 12, 11, 22), Local(2026, 12, 11, 23, 30)),
            std::vector<std::string>{"2026-12-12"});
  EXPECT_EQ(Info(u"2026-12-12", &from, &to), S_FALSE);
  EXPECT_NEAR(from, Local(2026, 12, 11, 23), 1e-6);
  EXPECT_NEAR(to, Local(2026, 12, 12, 10), 1e-6);

  // Stamps that belong to another index file (this one written by hand)
  // vouch for nothing.
  server_->index().files().Update(Key(u"2026-12-12"), 1.0, 2.0, TakeStoreStamp(path));
  server_->index().WriteFileIndex();
  const fs::path copy = IndexFile().string() + ".copy";
  WriteBytes(copy, Bytes(IndexFile()));
  fs::rename(copy, IndexFile());  // the same bytes in a new file
  server_->index().files().Load(IndexFile().string());
  EXPECT_FALSE(Indexed()[0].stamp.known());
  EXPECT_EQ(Info(u"2026-12-12", &from, &to), S_FALSE);
  EXPECT_NEAR(from, Local(2026, 12, 11, 23), 1e-6);
}

// Another process replaced the index file with other records: a close
// writes the file whole instead of patching records that are not its own.
TEST_P(HistoryIndex, AnIndexFileReplacedByAnotherProcessIsWrittenWhole) {
  LogAt(12, 12, 10);
  LogAt(12, 13, 10);
  const std::string before = Bytes(IndexFile());
  ASSERT_EQ(before.size(), 2u + 2 * 536);
  const std::string foreign =
      EncodeIndexFile({{Key(u"2026-12-01"), 1, 2}, {Key(u"2026-12-02"), 3, 4}});
  ASSERT_EQ(foreign.size(), before.size());
  WriteBytes(IndexFile(), foreign);
  LogAt(12, 13, 11);  // closes 2026-12-13 again: its record changes
  EXPECT_EQ(Bytes(IndexFile()), EncodeIndexFile(Indexed()));
  ASSERT_EQ(Indexed().size(), 2u);
  EXPECT_NEAR(Indexed()[1].LastTime, Local(2026, 12, 13, 11), 1e-6);
}

TEST_P(HistoryIndex, EnumLogFilesWithoutLogbooksListsNothing) {
  BSTR* names = nullptr;
  LONG n = -1;
  ASSERT_EQ(server_->EnumLogFiles(&names, &n), S_OK);
  EXPECT_EQ(n, 0);
  CoTaskMemFree(names);
  EXPECT_FALSE(fs::exists(IndexFile()));  // an empty index writes no file
}

TEST_P(HistoryIndex, ARangeFromZeroTakesLogbooksOfUnknownRange) {
  LogAt(12, 12, 10);
  ASSERT_TRUE(server_->logbook().CreateDB(Store(u"empty"), false, false));  // no entries: 0..0
  const DATE ten = Local(2026, 12, 12, 10);
  const std::vector<std::string> both = {"2026-12-12", "empty"}, ranged = {"2026-12-12"},
                                 unknown = {"empty"}, none = {};
  struct Case {
    const char* name;
    DATE from, to;
    std::vector<std::string> names;
  } cases[] = {
      {"open both ways", 0, 0, both},
      {"from 0 to after the entries", 0, ten + 1, both},
      {"from 0 to before the entries", 0, ten - 1, unknown},
      {"from the entries on", ten, 0, ranged},
      {"around the entries", ten - 1, ten + 1, ranged},
      {"after the entries", ten + 1, 0, none},
      {"before the entries", ten - 2, ten - 1, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EnumRange(c.from, c.to), c.names);
  }
  EXPECT_EQ(Enum(), both);
}

// --- SetLogFilePath -----------------------------------------------------

TEST_P(HistoryIndex, TheSameLogPathRefreshesWithoutRebuildAndIsStored) {
  // The runtime's configuration component, with a project to store into.
  const std::string project = (dir_ / "project").string();
  fs::create_directories(project);
  void* module = ::dlopen(kxtest::BuiltModule("KXRuntime").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module) {
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(::dlsym(module, "DllRegisterServer"))(), S_OK);
    ::dlclose(module);
    kx::reg::Registry reg(registry_.path());
    reg.SetString(kx::reg::Hive::kLocalMachine,
                  "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Common\\System", "Actual Project",
                  "Standard:703:Line1");
    reg.SetString(kx::reg::Hive::kLocalMachine,
                  "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Projects\\Line1", "Path", project + "/");
  }

  LogAt(12, 12, 10);
  AddBehindTheBack(u"2026-12-12", Local(2026, 12, 12, 11));
  const std::u16string path = server_->settings.LogPath;
  kx::BStr same(path);
  EXPECT_EQ(server_->SetLogFilePath(same.get()), S_OK);
  // Refreshed: the range follows what the logbook holds.
  DATE from = 0, to = 0;
  EXPECT_EQ(Info(u"2026-12-12", &from, &to), S_FALSE);
  EXPECT_NEAR(to, Local(2026, 12, 12, 11), 1e-6);
  const std::string log = runtimeLog_.Text();
  EXPECT_NE(log.find("creating historical file index .."), std::string::npos) << log;
  EXPECT_NE(log.find("... ready"), std::string::npos) << log;

  if (!module) GTEST_SKIP() << "runtime module not built: " << ::dlerror();
  kx::ComPtr<IKXConfigAccess> access;
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(u"Kestrix7.CfgAccess.1", &clsid), S_OK);
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IKXConfigAccess, access.PutVoid()),
            S_OK);
  kx::BStr project_name(u"Standard:703:Line1||w"), section(u"log_server"), key(u"LogPath");
  LONG handle = 0;
  access->OpenConfiguration(project_name.get(), &handle);
  ASSERT_NE(handle, 0);
  VARIANT unset, value;
  VariantInit(&unset);
  VariantInit(&value);
  unset.vt = VT_BSTR;
  unset.bstrVal = SysAllocString(u"unset");
  EXPECT_EQ(access->ReadValue(handle, section.get(), key.get(), unset, &value), S_OK);
  VariantClear(&unset);
  access->CloseConfiguration(handle);
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(U8(kx::AsView(value.bstrVal)), U8(path));
  VariantClear(&value);
}

TEST_P(HistoryIndex, ANewLogPathIsCreatedAndRebuildsTheIndex) {
  LogAt(12, 12, 10);
  AddBehindTheBack(u"2026-12-12", Local(2026, 12, 12, 11));
  // Files: the new directory holds a copy under another name.
  const std::string copy = Server() ? "2026-12-12" : "copied";
  if (!Server()) {
    fs::create_directories(dir_ / "Other");
    auto db = OpenLogbookStore(u"2026-12-12");
    ASSERT_KX_OK(
        db->Execute(u"VACUUM INTO " + db->dialect().QuoteLiteral(Path("Other/copied.KXL"))));
  }
  kx::BStr other(Path("Other"));
  EXPECT_EQ(server_->SetLogFilePath(other.get()), S_OK);
  EXPECT_EQ(U8(server_->settings.LogPath), (dir_ / "Other").string());
  EXPECT_EQ(Enum(), std::vector<std::string>{copy});
  // Rebuilt: every logbook was read anew.
  DATE from = 0, to = 0;
  EXPECT_EQ(Info(kx::Utf8ToUtf16(copy), &from, &to), S_FALSE);
  EXPECT_NEAR(from, Local(2026, 12, 12, 10), 1e-6);
  EXPECT_NEAR(to, Local(2026, 12, 12, 11), 1e-6);
  EXPECT_EQ(Bytes(IndexFile()), EncodeIndexFile(Indexed()));
  EXPECT_EQ(Indexed().size(), 1u);

  // Every missing directory along the path is made.
  kx::BStr deep(Path("Deep/er/Logs"));
  EXPECT_EQ(server_->SetLogFilePath(deep.get()), S_OK);
  EXPECT_TRUE(fs::is_directory(dir_ / "Deep/er/Logs"));
  BSTR got = nullptr;
  ASSERT_EQ(server_->GetLogFilePath(&got), S_OK);
  EXPECT_EQ(U8(kx::AsView(got)), (dir_ / "Deep/er/Logs").string());
  SysFreeString(got);
}

TEST_P(HistoryIndex, ALogPathThatCannotBeMadeIsRefusedAndChangesNothing) {
  WriteBytes(dir_ / "blocker", "a file, not a directory");
  const std::u16string before = server_->settings.LogPath;
  kx::BStr bad(Path("blocker/Logs"));
  EXPECT_EQ(server_->SetLogFilePath(bad.get()), S_FALSE);
  BSTR got = nullptr;
  ASSERT_EQ(server_->GetLogFilePath(&got), S_OK);
  EXPECT_EQ(U8(kx::AsView(got)), U8(before));
  SysFreeString(got);
  EXPECT_EQ(runtimeLog_.Text().find("creating historical file index"), std::string::npos);
}

// --- NewLogFile and the trigger: what asks for a new logbook ------------

TEST_P(HistoryIndex, NewLogFileNamesTheNextLogbookOnlyInModeNever) {
  kx::BStr batch(u"Batch 7");
  EXPECT_EQ(server_->NewLogFile(batch.get()), S_FALSE);  // Daily
  EXPECT_NE(runtimeLog_.Text().find("but pagemode \"never\" is not be choosed"), std::string::npos)
      << runtimeLog_.Text();

  server_->settings.PageEvent = static_cast<int32_t>(PageMode::kNever);
  kx::BStr empty(u"");
  EXPECT_EQ(server_->NewLogFile(nullptr), S_FALSE);
  EXPECT_EQ(server_->NewLogFile(empty.get()), S_FALSE);
  EXPECT_EQ(Occurrences(runtimeLog_.Text(), "but filename ist empty"), 2u) << runtimeLog_.Text();

  // clang-format off
  const std::u16string refused[] = {u"a/b", u"a\\b", u"..", u".", u"../up",
                                    std::u16string(u"a\0b", 3), std::u16string(300, u'x')};
  // clang-format on
  for (const std::u16string& name : refused) {
    SCOPED_TRACE(U8(name));
    kx::BStr b(name);
    EXPECT_EQ(server_->NewLogFile(b.get()), S_FALSE);
    EXPECT_FALSE(server_->settings.NewLogbookPending);
    EXPECT_TRUE(server_->settings.PeriodKey.empty());
  }
  ASSERT_EQ(Log(5, 1), S_OK);
  // None of them reached the store: the logbook is named by the time.
  EXPECT_EQ(Logbooks(), std::vector<std::string>{"2026-12-12#10-00-00"});
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_FALSE(fs::exists(dir_ / "up.KXL"));

  EXPECT_EQ(server_->NewLogFile(batch.get()), S_OK);
  EXPECT_EQ(Logbooks().size(), 1u);  // nothing happens before the next entry
  clock_.SetLocal(2026, 12, 12, 10, 0, 5);
  ASSERT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(Count(u"Batch 7"), 1u);
  EXPECT_EQ(Logbooks(), (std::vector<std::string>{"2026-12-12#10-00-00", "Batch 7"}));
  EXPECT_EQ(sink_.Tickers().back(), "1 Batch 7 0");
}

TEST_P(HistoryIndex, ATriggerOfOnePagesWithTheNextEntryAndIsSetBackToZero) {
  constexpr LONG kTrigger = 4;
  constexpr uint32_t kInt32 = 310;
  auto kernel = kxtest::FakeKernel::Create(false);
  server_->kernelLink().SetKernel(kx::ComPtr<IKXKernel>(kernel.get()));
  server_->kernelLink().SetTriggerHandle(kTrigger);
  server_->settings.PageEvent = static_cast<int32_t>(PageMode::kOnTrigger);
  clock_.SetLocal(2026, 12, 12, 10, 0, 0);
  ASSERT_EQ(Log(5, 1), S_OK);

  VARIANT zero = kxtest::ValueBlock().Record(kTrigger, kInt32, 0).Variant();
  EXPECT_EQ(server_->OnValueChange(1, zero, 0, 0), S_OK);
  VariantClear(&zero);
  EXPECT_FALSE(server_->settings.NewLogbookPending);
  EXPECT_TRUE(kernel->Writes().empty());
  clock_.SetLocal(2026, 12, 12, 10, 0, 3);
  ASSERT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(Logbooks(), std::vector<std::string>{"2026-12-12#10-00-00"});

  VARIANT one = kxtest::ValueBlock().Record(kTrigger, kInt32, 1).Variant();
  EXPECT_EQ(server_->OnValueChange(1, one, 0, 0), S_OK);
  VariantClear(&one);
  EXPECT_TRUE(server_->settings.NewLogbookPending);
  const std::vector<kxtest::KernelWrite> writes = kernel->Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].handle, kTrigger);
  EXPECT_EQ(writes[0].type, kInt32);
  EXPECT_EQ(writes[0].bits, 0u);
  EXPECT_EQ(Logbooks().size(), 1u);  // not at the change itself

  clock_.SetLocal(2026, 12, 12, 10, 0, 9);
  ASSERT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(Count(u"2026-12-12#10-00-00"), 2u);
  EXPECT_EQ(Count(u"2026-12-12#10-00-09"), 1u);
  EXPECT_FALSE(server_->settings.NewLogbookPending);
  EXPECT_EQ(sink_.Tickers().back(), "1 2026-12-12#10-00-09 0");
  server_->kernelLink().SetKernel(nullptr);
}

// --- the logbook to continue at start-up --------------------------------

TEST_P(HistoryIndex, WithoutAnyLogbookANewOneIsRequested) {
  NamedLockGuard lock(LogbookLock(), "test");
  server_->settings.PeriodKey = u"stale";
  EXPECT_EQ(FindLatestLogbook(server_->settings), u"");
  EXPECT_TRUE(server_->settings.NewLogbookPending);
  EXPECT_EQ(server_->settings.PeriodKey, u"");
}

TEST_P(HistoryIndex, TheMarkerNamesTheLogbookElseTheLatestOneIsTaken) {
  LogAt(12, 12, 10);
  LogAt(12, 13, 10);
  if (!Server()) {
    SetModified(LogFile("2026-12-12"), 2026, 12, 12, 10);
    SetModified(LogFile("2026-12-13"), 2026, 12, 13, 10);
  }
  WriteBytes(MarkerFile(), "\xFF\xFE" + Le(u"2026-12-12"));
  NamedLockGuard lock(LogbookLock(), "test");
  EXPECT_EQ(FindLatestLogbook(server_->settings), u"2026-12-12");
  EXPECT_FALSE(server_->settings.NewLogbookPending);
  fs::remove(MarkerFile());
  EXPECT_EQ(FindLatestLogbook(server_->settings), u"2026-12-13");
  EXPECT_FALSE(server_->settings.NewLogbookPending);
}

// Files only: the modification time decides, and the file's name.
class LatestLogbookFile : public HistoryIndex {};

TEST_P(LatestLogbookFile, ThePeriodKeyComesFromTheLatestFilesModificationTime) {
  WriteBytes(LogFile("older"), "x");
  WriteBytes(LogFile("latest"), "x");
  WriteBytes(dir_ / "Logs" / "newest.txt", "not a logbook");
  SetModified(LogFile("older"), 2024, 1, 10, 12);
  SetModified(LogFile("latest"), 2024, 3, 5, 12);
  SetModified(dir_ / "Logs" / "newest.txt", 2025, 1, 1, 12);
  struct Case {
    PageMode mode;
    int32_t interval;
    const char16_t* key;
  } cases[] = {
      {PageMode::kMonthly, 0, u"2024-03"},
      {PageMode::kDaily, 0, u"2024-03-05"},
      {PageMode::kWeekly, 0, u"2024-10"},
      {PageMode::kYearly, 0, u"2024"},
      {PageMode::kOnTrigger, 0, u"2024-03-05#12-00-00"},
      {PageMode::kNever, 0, u"latest"},
      // 2024-03-05 12:00 CET is 1709636400 s: hour 474899 since 1970.
      {PageMode::kInterval, 3600, u"474899"},
  };
  NamedLockGuard lock(LogbookLock(), "test");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    server_->settings.PageEvent = static_cast<int32_t>(c.mode);
    server_->settings.PageEventInterval = c.interval;
    EXPECT_EQ(FindLatestLogbook(server_->settings), u"latest");
    EXPECT_EQ(U8(server_->settings.PeriodKey), U8(c.key));
    EXPECT_FALSE(server_->settings.NewLogbookPending);
  }
}

TEST_P(LatestLogbookFile, TheMarkerWinsOverTheLatestFileAndWithoutItsMarkIsDeleted) {
  WriteBytes(LogFile("chosen"), "x");
  WriteBytes(LogFile("newer"), "x");
  SetModified(LogFile("chosen"), 2024, 3, 5, 12);
  SetModified(LogFile("newer"), 2025, 6, 1, 12);
  server_->settings.PageEvent = static_cast<int32_t>(PageMode::kMonthly);
  NamedLockGuard lock(LogbookLock(), "test");

  WriteBytes(MarkerFile(), "\xFF\xFE" + Le(u"chosen"));
  EXPECT_EQ(FindLatestLogbook(server_->settings), u"chosen");
  EXPECT_EQ(server_->settings.PeriodKey, u"2024-03");
  EXPECT_TRUE(fs::exists(MarkerFile()));

  WriteBytes(MarkerFile(), Le(u"chosen"));  // no FF FE
  EXPECT_EQ(FindLatestLogbook(server_->settings), u"newer");
  EXPECT_EQ(server_->settings.PeriodKey, u"2025-06");
  EXPECT_FALSE(fs::exists(MarkerFile()));
}

// --- size control -------------------------------------------------------

class SizeControl : public HistoryIndex {
 protected:
  static std::string Day(int d) {
    return "2026-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d);
  }
  // Logbooks 2026-01-01 .. 2026-01-<n>, one entry each; the last is current.
  void MakeLogbooks(int n) {
    for (int d = 1; d <= n; ++d) LogAt(1, d, 10);
  }
  std::vector<std::string> Days(int first, int last) {
    std::vector<std::string> out;
    for (int d = first; d <= last; ++d) out.push_back(Day(d));
    return out;
  }
  // Sets the limits and counts the totals afresh, as the start-up does.
  void Limit(int32_t files, int32_t kb) {
    server_->settings.MaxFiles = files;
    server_->settings.MaxSizeKb = kb;
    ASSERT_EQ(server_->SetLogFilePath(nullptr), S_OK);
  }
  std::string Reported(const std::string& name) {
    return "historical logfile " + (Server() ? name : LogFile(name).string()) +
           " has been deleted while size controlling";
  }
  size_t Deletions() {
    return Occurrences(runtimeLog_.Text(), "has been deleted while size controlling");
  }
};

TEST_P(SizeControl, MaxFilesRemovesTheOldestAndReportsEach) {
  MakeLogbooks(7);
  if (Server()) {
    for (int d = 1; d <= 7; ++d) {  // a changed note: each logbook has a note history
      kx::BStr name(kx::Utf8ToUtf16(Day(d))), text(u"checked");
      LONG id = 0;
      ASSERT_EQ(server_->AddLogNote(0, name.get(), 1, 0, text.get(), &id), S_OK);
      ASSERT_EQ(server_->ChangeLogNote(name.get(), id, text.get()), S_OK);
    }
  }
  Limit(5, 0);
  EXPECT_EQ(server_->logbook().sizeTotals().files, 7);
  LogAt(1, 7, 11);  // closes the current logbook again
  EXPECT_EQ(Logbooks(), Days(3, 7));
  EXPECT_EQ(Enum(), Days(3, 7));
  EXPECT_EQ(server_->logbook().sizeTotals().files, 5);
  const std::string log = runtimeLog_.Text();
  EXPECT_NE(log.find(Reported(Day(1))), std::string::npos) << log;
  EXPECT_NE(log.find(Reported(Day(2))), std::string::npos) << log;
  EXPECT_EQ(Deletions(), 2u);
  if (Server()) {
    // The notes, their history and the bookkeeping go with the entries.
    EXPECT_EQ(ServerTables("Notes#"), Days(3, 7));
    EXPECT_EQ(ServerTables("NoteHistory#"), Days(3, 7));
    auto db = OpenLogbookStore(u"");
    std::vector<kxdb::Row> rows;
    ASSERT_KX_OK(db->Query(u"SELECT \"name\" FROM \"LogbookTables\" ORDER BY 1", {}, &rows));
    std::vector<std::string> kept;
    for (const auto& r : rows) kept.push_back(U8(Text(r[0])));
    std::vector<std::string> expected;
    for (const std::string& d : Days(3, 7)) expected.push_back("Logbook#" + d);
    EXPECT_EQ(kept, expected);
  }
  EXPECT_EQ(Bytes(IndexFile()), EncodeIndexFile(Indexed()));
}

TEST_P(SizeControl, MaxSizeRemovesAtMostTenPerClose) {
  MakeLogbooks(30);
  Limit(0, 1);  // every logbook is larger than that
  LogAt(1, 30, 11);
  EXPECT_EQ(Logbooks(), Days(11, 30));
  EXPECT_EQ(Deletions(), 10u);
  LogAt(1, 30, 12);
  EXPECT_EQ(Logbooks(), Days(21, 30));
  EXPECT_EQ(Deletions(), 20u);
}

TEST_P(SizeControl, TheCurrentLogbookIsNeverRemoved) {
  LogAt(12, 12, 10);
  LogAt(12, 13, 10);
  Limit(1, 0);
  LogAt(12, 12, 11);  // back to the older logbook, which becomes current
  EXPECT_EQ(Logbooks(), (std::vector<std::string>{"2026-12-12", "2026-12-13"}));
  EXPECT_EQ(Deletions(), 0u);
}

TEST(FileSizeKb, CountsTheLowThirtyTwoBitsOfTheLengthInThousands) {
  const fs::path dir = fs::path(testing::TempDir()) / ("size_kb_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "a.KXL";
  struct Case {
    uint64_t bytes;
    int32_t kb;
  } cases[] = {
      {0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {2000, 2}, {(1ull << 32) - 1, 4294967},
      {(1ull << 32) + 1999, 1},  // sparse: only the low 32 bits count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    WriteBytes(file, "");
    fs::resize_file(file, c.bytes);
    EXPECT_EQ(FileSizeKb(kx::Utf8ToUtf16(file.string())), c.kb);
  }
  EXPECT_EQ(FileSizeKb(kx::Utf8ToUtf16((dir / "missing.KXL").string())), 0);
  fs::remove_all(dir);
}

// Files only: a removal that the file system refuses.
class SizeControlFiles : public SizeControl {
 protected:
  static inline std::string refused_;
  static int Unlink(const char* path) {
    if (refused_ == path) {
      errno = EBUSY;
      return -1;
    }
    return ::unlink(path);
  }
};

TEST_P(SizeControlFiles, ARemovalThatFailsIsReportedAndNotCounted) {
  MakeLogbooks(7);
  Limit(5, 0);
  refused_ = LogFile(Day(1)).string();
  kxdb::StoreFileCalls calls = kxdb::SystemStoreFileCalls();
  calls.unlink = &Unlink;
  const kxdb::StoreFileCalls before = kxdb::SetStoreFileCallsForTesting(calls);
  LogAt(1, 7, 11);
  kxdb::SetStoreFileCallsForTesting(before);

  EXPECT_EQ(Logbooks(), Days(1, 7));
  EXPECT_EQ(Enum(), Days(1, 7));  // still indexed
  EXPECT_EQ(server_->logbook().sizeTotals().files, 7);
  EXPECT_EQ(Deletions(), 0u);
  const std::string log = runtimeLog_.Text();
  EXPECT_NE(log.find(refused_ + " could not be deleted while size controlling"), std::string::npos)
      << log;

  // Once it can go, the next close catches up.
  LogAt(1, 7, 12);
  EXPECT_EQ(Logbooks(), Days(3, 7));
  EXPECT_EQ(Deletions(), 2u);
}

// --- server listings ----------------------------------------------------

class ServerListings : public HistoryIndex {};

TEST_P(ServerListings, AHandMadeLogbookTableGetsATimeWhenFirstListed) {
  // A database and a logbook table made by hand: no bookkeeping at all.
  {
    kxdb::StoreParams master;
    master.databaseName = u"@SQL@";
    master.server = kxtest::PgServer();
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(master, false, &db));
    ASSERT_KX_OK(db->Execute(u"CREATE DATABASE \"" + kx::Utf8ToUtf16(database_) + u"\""));
  }
  {
    auto db = OpenLogbookStore(u"");
    ASSERT_TRUE(db);
    ASSERT_KX_OK(
        db->Execute(u"CREATE TABLE \"Logbook#byhand\" (\"ID\" serial PRIMARY KEY, "
                    u"\"CatID\" integer, \"Event\" integer, \"Date\" timestamp)"));
  }
  AddBehindTheBack(u"byhand", Local(2026, 12, 1, 8));

  std::vector<ServerLogbook> first, second;
  ASSERT_KX_OK(ListServerLogbooks(server_->settings, ListingOrder::kOldestFirst, &first));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, u"byhand");
  EXPECT_GT(first[0].created, Local(2020, 1, 1, 0));
  ASSERT_KX_OK(ListServerLogbooks(server_->settings, ListingOrder::kNewestFirst, &second));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].created, first[0].created);  // kept from the first listing

  EXPECT_EQ(Enum(), std::vector<std::string>{"byhand"});
  DATE from = 0, to = 0;
  EXPECT_EQ(Info(u"byhand", &from, &to), S_FALSE);
  EXPECT_NEAR(from, Local(2026, 12, 1, 8), 1e-6);
}

// --- threads ------------------------------------------------------------

TEST_P(HistoryIndex, ReadersRunWhileLoggersPageAndEveryEntryLandsOnce) {
  server_->settings.PageEvent = static_cast<int32_t>(PageMode::kOnTrigger);
  server_->settings.FastSave = true;
  constexpr int kLoggers = 2, kPerLogger = 40, kPageEvery = 6;
  const int64_t base = clock_.NowMicros();
  std::atomic<int> pages{0}, failures{0};
  std::atomic<bool> done{false};

  auto logger = [&] {
    for (int i = 0; i < kPerLogger; ++i) {
      if (i % kPageEvery == kPageEvery - 1) {
        NamedLockGuard lock(LogbookLock(), "test");
        clock_.Set(base + int64_t{++pages} * 1000000);
        server_->settings.NewLogbookPending = true;
      }
      if (Log(5, 1) != S_OK) ++failures;
    }
  };
  auto reader = [&] {
    while (!done) {
      BSTR* names = nullptr;
      LONG n = 0;
      if (server_->EnumLogFiles(&names, &n) != S_OK) {
        ++failures;
        continue;
      }
      for (LONG i = 0; i < n; ++i) {
        DATE from, to;
        const HRESULT hr = server_->LogFileInfo(names[i], &from, &to);
        if (hr != S_OK && hr != S_FALSE) ++failures;
        SysFreeString(names[i]);
      }
      CoTaskMemFree(names);
      DATE from, to;
      if (FAILED(server_->LogFileInfo(nullptr, &from, &to))) ++failures;
      // Each round reads every logbook's range from its store, under the
      // loggers' lock on the server: a client's pace, not a spin that
      // starves them.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  std::vector<std::thread> loggers, readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(reader);
  for (int i = 0; i < kLoggers; ++i) loggers.emplace_back(logger);
  for (auto& t : loggers) t.join();
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  const std::vector<std::string> names = Enum();
  EXPECT_GT(names.size(), 1u);
  EXPECT_EQ(names, Logbooks());
  size_t total = 0;
  for (const std::string& n : names) total += Count(kx::Utf8ToUtf16(n));
  EXPECT_EQ(total, static_cast<size_t>(kLoggers * kPerLogger));
}

// Processes of one project write into the same logbook, back-dated and
// ahead, while each keeps its own index in memory: a time-filtered query of
// any of them, and the index file a new process loads, find every entry.
// (The stores are closed before the fork: a child must not share the
// parent's connection.)
TEST_P(HistoryIndex, RangesFollowWhatOtherProcessesWrite) {
  LogAt(12, 12, 10);
  EXPECT_EQ(EnumRange(Local(2026, 12, 12, 9), Local(2026, 12, 12, 11)),
            std::vector<std::string>{"2026-12-12"});
  {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->logbook().DiscardSession();
    server_->logbook().DropParkedSession();
  }
  constexpr int kWriters = 3, kEach = 4;
  const int said = RunWriterProcesses(kWriters, [&](int w) {
    bool all = true;
    for (int i = 0; i < kEach; ++i) {
      // Writer w's entries at w+1 o'clock (back-dated) and at 20+w o'clock.
      const DATE at = Local(2026, 12, 12, i % 2 ? 20 + w : w + 1, i);
      all = Log(5, 1, u"other", 0, nullptr, at) == S_OK && all;
    }
    return all;
  });
  EXPECT_EQ(said, kWriters);

  auto check = [&] {
    EXPECT_EQ(EnumRange(Local(2026, 12, 12, 0, 30), Local(2026, 12, 12, 3, 30)),
              std::vector<std::string>{"2026-12-12"});
    EXPECT_EQ(EnumRange(Local(2026, 12, 12, 21, 30), Local(2026, 12, 12, 23)),
              std::vector<std::string>{"2026-12-12"});
    DATE from = 0, to = 0;
    EXPECT_EQ(Info(u"2026-12-12", &from, &to), S_FALSE);
    EXPECT_NEAR(from, Local(2026, 12, 12, 1, 0), 1e-6);
    EXPECT_NEAR(to, Local(2026, 12, 12, 22, 3), 1e-6);
    EXPECT_EQ(QueryCount(Local(2026, 12, 12, 0), Local(2026, 12, 12, 4)),
              static_cast<LONG>(kWriters * kEach / 2));
  };
  check();
  // A process that starts now takes what the index file says, and the same.
  server_->index().files().Clear();
  server_->index().LoadFileIndex();
  check();
  EXPECT_EQ(Count(u"2026-12-12"), static_cast<size_t>(1 + kWriters * kEach));
}

INSTANTIATE_TEST_SUITE_P(Engines, HistoryIndex, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, SizeControl, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, LatestLogbookFile, testing::Values(Engine::kFile),
                         kxtest::EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, SizeControlFiles, testing::Values(Engine::kFile),
                         kxtest::EngineName);
INSTANTIATE_TEST_SUITE_P(Engines, ServerListings, testing::Values(Engine::kServer),
                         kxtest::EngineName);

}  // namespace
}  // namespace kxls
