// Notes on entries through IKXHistoricalLogNotes, on both engines: numbering,
// the entry's HasNotes as queries show it, what a note stores, the listings'
// selections, two processes adding notes to one logbook at once, and the
// versions IKXLogNoteHistory keeps of changed and removed notes.
#include "history/entry_notes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "format/date_time.h"
#include "kestrix/note_history.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
#include "logbook/testing/logbook_fixture.h"
#include "runtime/testing/fake_client_info.h"
#include "runtime/kernel_link.h"
#include "testing/status_assert.h"

namespace kxls {
namespace {

using kxtest::Engine;

// One note as a test reads it back; entry stays 0 when the listing returns no entry array, as
// GetLogNotes does.
struct Note {
  LONG id = 0, entry = 0;
  std::u16string user, text;
  DATE date = 0;
};

// Every test runs once on the file engine and once on the server engine. SetUp registers two
// clients, logs six entries and remembers the current logbook's name.
class EntryNotes : public kxtest::LogbookFixture {
 protected:
  void SetUp() override {
    LogbookFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The second client's user is 60 units, longer than the 50 a note stores, so tests can see it
    // cut.
    clients_.clients = {{0x08000005, {u"O'Brien", u"hmi-2"}},  // cookie 5
                        {0x08000006, {std::u16string(60, u'u'), u"hmi-3"}}};
    server_->kernelLink().SetClientInfo(kx::ComPtr<IKXClientInfo>(&clients_));
    // Six entries make entries 1..6 exist; HasNotes reads exactly these.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Log(5, 1, u"entry"), S_OK);  // entries 1..6
    logbook_ = Current();
  }
  void TearDown() override {
    // Clears the client look-up before the fixture ends, so the kernel link holds no reference to
    // clients_, a member that ends with the fixture.
    if (server_) server_->kernelLink().SetClientInfo(nullptr);
    LogbookFixture::TearDown();
  }

  // Reads the name under the Logbook lock, as the writers take it.
  std::u16string Current() {
    NamedLockGuard lock(LogbookLock(), "test");
    return server_->logbook().CurrentName();
  }

  // id starts at -1, so a call that never writes it shows up as -1. expect lets a test ask for
  // S_FALSE. An empty logbook name is the current logbook.
  LONG Add(LONG entry, std::u16string_view text, ULONG cookie = 0, DATE stamp = 0,
           std::u16string_view logbook = u"", HRESULT expect = S_OK) {
    kx::BStr name(logbook), t(text);
    LONG id = -1;
    EXPECT_EQ(server_->AddLogNote(cookie, name.get(), entry, stamp, t.get(), &id), expect);
    return id;
  }

  // Copies the server's out-arrays into Notes and frees them: each BSTR with SysFreeString, each
  // array with CoTaskMemFree. Text is copied with SysStringLen, so its whole stored length is
  // kept.
  std::vector<Note> Take(LONG count, LONG* ids, LONG* entries, BSTR* users, DATE* dates,
                         BSTR* texts) {
    std::vector<Note> out;
    for (LONG i = 0; i < count; ++i) {
      Note n;
      n.id = ids[i];
      n.entry = entries ? entries[i] : 0;
      n.user = kx::AsView(users[i]);
      n.text = std::u16string(texts[i], SysStringLen(texts[i]));
      n.date = dates[i];
      SysFreeString(users[i]);
      SysFreeString(texts[i]);
      out.push_back(n);
    }
    // entries is null for GetLogNotes, which has no entry array; CoTaskMemFree accepts null.
    for (void* a : std::initializer_list<void*>{ids, entries, users, dates, texts}) CoTaskMemFree(a);
    return out;
  }

  std::vector<Note> OfEntry(LONG entry, std::u16string_view logbook = u"") {
    kx::BStr name(logbook);
    LONG* ids = nullptr;
    BSTR *users = nullptr, *texts = nullptr;
    DATE* dates = nullptr;
    // With count at -1, a call that writes no count makes Take loop zero times.
    LONG count = -1;
    EXPECT_EQ(server_->GetLogNotes(name.get(), entry, &ids, &users, &dates, &texts, &count), S_OK);
    return Take(count, ids, nullptr, users, dates, texts);
  }

  // Lists the logbook by its name rather than the empty name, and keeps only the ids, in listing
  // order.
  std::vector<LONG> OfLogbook(std::u16string_view user, DATE from, DATE to) {
    kx::BStr name(logbook_), u(user);
    LONG *ids = nullptr, *entries = nullptr;
    BSTR *users = nullptr, *texts = nullptr;
    DATE* dates = nullptr;
    LONG count = -1;
    EXPECT_EQ(server_->GetLogFileNotes(name.get(), u.get(), from, to, &ids, &entries, &users,
                                       &dates, &texts, &count),
              S_OK);
    std::vector<LONG> out;
    for (const Note& n : Take(count, ids, entries, users, dates, texts)) out.push_back(n.id);
    return out;
  }

  // HasNotes of entries 1..6 as a query reads them.
  std::vector<bool> HasNotes() {
    kx::BStr name(logbook_);
    LONG *ids = nullptr, count = 0;
    VARIANT_BOOL* flags = nullptr;
    // Only the id and flag arrays are requested; every other output is passed as null.
    EXPECT_EQ(server_->GetLogData(cookie_, 0, nullptr, 1033, name.get(), nullptr, 0, 0, 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, &ids, &flags, nullptr, &count),
              S_OK);
    // Entries outside 1..6 are ignored, and an entry the query does not return reads as false.
    std::vector<bool> out(6);
    for (LONG i = 0; i < count; ++i) {
      if (ids[i] >= 1 && ids[i] <= 6) out[ids[i] - 1] = flags[i] != 0;
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(flags);
    return out;
  }

  HRESULT Change(LONG id, std::u16string_view text) {
    // An empty name means the current logbook. No cookie and no reason are passed, so a history
    // row made this way has an empty author and no reason.
    kx::BStr name, t(text);
    return server_->ChangeLogNote(name.get(), id, t.get());
  }
  HRESULT Remove(LONG id) {
    kx::BStr name;
    return server_->RemoveLogNote(name.get(), id);
  }

  // The history interface as a client reaches it.
  kx::ComPtr<IKXLogNoteHistory> HistoryInterface() {
    kx::ComPtr<IKXLogNoteHistory> history;
    // Reaches the history interface through QueryInterface on the server object, as a client
    // would.
    EXPECT_EQ(server_->QueryInterface(IID_IKXLogNoteHistory, history.PutVoid()), S_OK);
    return history;
  }
  HRESULT ChangeWhy(LONG id, std::u16string_view text, std::u16string_view reason,
                    ULONG cookie) {
    kx::BStr name, t(text), r(reason);
    // Unlike Change, this passes the client's cookie and a reason, which end up in the history
    // row.
    return HistoryInterface()->ChangeLogNoteWithReason(cookie, name.get(), id, t.get(), r.get());
  }
  HRESULT RemoveWhy(LONG id, std::u16string_view reason, ULONG cookie) {
    kx::BStr name, r(reason);
    return HistoryInterface()->RemoveLogNoteWithReason(cookie, name.get(), id, r.get());
  }

  // Mirrors NoteVersion. The defaulted == lets whole vectors of versions be compared, and PrintTo
  // prints failing values as UTF-8.
  struct Version {
    LONG version;
    tagNOTE_VERSION_KIND kind;
    LONG entry;
    std::u16string user;
    DATE date;
    std::u16string reason, oldText, newText;
    bool operator==(const Version&) const = default;
  };
  friend void PrintTo(const Version& v, std::ostream* os) {
    *os << v.version << " kind " << v.kind << " entry " << v.entry << " "
        << kx::Utf16ToUtf8(v.user) << " " << v.date << " why '" << kx::Utf16ToUtf8(v.reason)
        << "' '" << kx::Utf16ToUtf8(v.oldText) << "' -> '" << kx::Utf16ToUtf8(v.newText) << "'";
  }
  std::vector<Version> History(LONG id) {
    kx::BStr name;
    LONG *versions = nullptr, *entries = nullptr, count = -1;
    tagNOTE_VERSION_KIND* kinds = nullptr;
    BSTR *users = nullptr, *reasons = nullptr, *olds = nullptr, *news = nullptr;
    DATE* dates = nullptr;
    // Each row's four BSTRs are freed inside the loop; every array is freed once afterwards.
    EXPECT_EQ(HistoryInterface()->GetLogNoteHistory(name.get(), id, &versions, &kinds, &entries,
                                                    &users, &dates, &reasons, &olds, &news,
                                                    &count),
              S_OK);
    std::vector<Version> out;
    for (LONG i = 0; i < count; ++i) {
      out.push_back({versions[i], kinds[i], entries[i], std::u16string(kx::AsView(users[i])),
                     dates[i], std::u16string(kx::AsView(reasons[i])),
                     std::u16string(kx::AsView(olds[i])), std::u16string(kx::AsView(news[i]))});
      for (BSTR b : {users[i], reasons[i], olds[i], news[i]}) SysFreeString(b);
    }
    for (void* a : std::initializer_list<void*>{versions, kinds, entries, users, dates, reasons,
                                                olds, news}) {
      CoTaskMemFree(a);
    }
    return out;
  }

  // The current logbook's store as a reader opens it, and a table's name in it.
  std::unique_ptr<kxdb::Connection> OpenStore() {
    std::unique_ptr<kxdb::Connection> db;
    EXPECT_KX_OK(kxdb::OpenStore(StoreOf(logbook_), false, &db));
    return db;
  }
  std::u16string Table(std::u16string_view base) const {
    // On the server engine a table name carries the logbook, e.g. "NoteHistory#" plus logbook_; in
    // a logbook file it is the bare name.
    return Server() ? std::u16string(base) + u"#" + logbook_ : std::u16string(base);
  }
  // Rows of the history table as stored, in their order; none without the table.
  std::vector<kxdb::Row> HistoryRows() {
    std::vector<kxdb::Row> rows;
    auto db = OpenStore();
    bool exists = false;
    // Returns no rows when the store cannot be opened or the table does not exist, so a test where
    // nothing was ever changed reads an empty result without a failure.
    if (!db || !db->TableExists(Table(u"NoteHistory"), &exists).ok() || !exists) return rows;
    EXPECT_KX_OK(
        db->Query(u"SELECT * FROM \"" + Table(u"NoteHistory") + u"\" ORDER BY \"ID\"", {}, &rows));
    return rows;
  }

  kxtest::FakeClientInfo clients_;
  std::u16string logbook_;
};

TEST_P(EntryNotes, NumbersCountUpAndHasNotesFollowsTheFirstAndLastNote) {
  EXPECT_EQ(Add(5, u"first"), 1);
  EXPECT_EQ(Add(5, u"second"), 2);
  EXPECT_EQ(HasNotes(), (std::vector<bool>{false, false, false, false, true, false}));
  // The highest number removed is drawn again; one of two removed leaves the flag.
  EXPECT_EQ(Remove(2), S_OK);
  EXPECT_EQ(Add(3, u"on three", 0, 0, logbook_), 2);
  EXPECT_EQ(Remove(2), S_OK);
  // Entry 3 lost its only note, so its flag is cleared; entry 5 still has note 1, so its flag
  // stays set.
  EXPECT_EQ(HasNotes(), (std::vector<bool>{false, false, false, false, true, false}));
  EXPECT_EQ(Remove(1), S_OK);
  EXPECT_EQ(HasNotes(), std::vector<bool>(6, false));
  // Unknown notes, and a note on no entry (it could never be shown).
  EXPECT_EQ(Change(99, u"x"), S_FALSE);
  EXPECT_EQ(Remove(99), S_FALSE);
  // An entry that does not exist gets no note and id 0, and the listing stays empty.
  EXPECT_EQ(Add(99, u"orphan", 0, 0, u"", S_FALSE), 0);
  EXPECT_TRUE(OfLogbook(u"", 0, 0).empty());
}

TEST_P(EntryNotes, ANoteStoresItsTimeAuthorAndTextCutOnCharacters) {
  const DATE now = kxfmt::GetNowAsDate(false);
  std::u16string longText(1500, u'n');
  // A high surrogate at index 1019 and its low half at 1020 sit across the 1020-unit cut. Keeping
  // 1020 units would split the pair, so only 1019 are stored.
  longText[1019] = u'\xD83D';  // a pair across the cut goes whole
  longText[1020] = u'\xDE00';
  const LONG a = Add(5, longText, 5);                    // stamp 0: now; the client's user
  const LONG b = Add(5, u"later", 6, 46400.5);           // a user longer than its width
  // Cookie 77 belongs to no registered client, so the author is stored empty.
  const LONG c = Add(5, u"", 77);                        // a client the kernel does not know
  std::vector<Note> notes = OfEntry(5);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].id, a);
  // Stamp 0 means now; the note must be within one second of it.
  EXPECT_NEAR(notes[0].date, now, 1.0 / 86400);
  EXPECT_EQ(notes[0].user, u"O'Brien");
  EXPECT_EQ(notes[0].text, longText.substr(0, 1019));
  EXPECT_EQ(notes[1].id, b);
  EXPECT_EQ(notes[1].date, 46400.5);
  EXPECT_EQ(notes[1].user, std::u16string(50, u'u'));
  EXPECT_EQ(notes[2].id, c);
  EXPECT_EQ(notes[2].user, u"");
  // A change keeps author and time; a text of 1,500 units is cut again.
  EXPECT_EQ(Change(b, std::u16string(1500, u'c')), S_OK);
  notes = OfEntry(5);
  // No pair sits at the cut here, so the full 1020 units are kept.
  EXPECT_EQ(notes[1].text, std::u16string(1020, u'c'));
  EXPECT_EQ(notes[1].user, std::u16string(50, u'u'));
  EXPECT_EQ(notes[1].date, 46400.5);
}

// Pointers set to a sentinel show that, for an entry with no notes (entry 4), GetLogNotes writes
// only the count of 0 and leaves the arrays untouched.
TEST_P(EntryNotes, AnEntryWithoutNotesWritesNoArray) {
  kx::BStr name;
  LONG sentinel = 0;
  LONG* ids = &sentinel;
  BSTR *users = reinterpret_cast<BSTR*>(&sentinel), *texts = users;
  DATE* dates = reinterpret_cast<DATE*>(&sentinel);
  LONG count = -1;
  EXPECT_EQ(server_->GetLogNotes(name.get(), 4, &ids, &users, &dates, &texts, &count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ids, &sentinel);
  EXPECT_EQ(users, reinterpret_cast<BSTR*>(&sentinel));
  EXPECT_EQ(dates, reinterpret_cast<DATE*>(&sentinel));
}

TEST_P(EntryNotes, TheLogbookListingSelectsByUserAndTime) {
  const LONG n1 = Add(1, u"a", 5, 46400.25);  // O'Brien
  const LONG n2 = Add(2, u"b", 5, 46401.25);  // O'Brien
  const LONG n3 = Add(3, u"c", 0, 46402.25);  // nobody
  struct Case {
    const char16_t* user;
    DATE from, to;
    std::vector<LONG> want;
  } cases[] = {
      {u"", 0, 0, {n1, n2, n3}},
      {u"o'brien", 0, 0, {n1, n2}},  // ASCII letters ignoring case, as entry queries
      {u"O'Brien' OR '1'='1", 0, 0, {}},
      {u"", 46401, 0, {n2, n3}},
      {u"", 46401, 46402, {n2}},
      {u"", 0, 46401.5, {n1, n2}},  // an end time alone
      {u"O'Brien", 0, 46401, {n1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OfLogbook(c.user, c.from, c.to), c.want)
        << kx::Utf16ToUtf8(c.user) << " " << c.from << ".." << c.to;
  }
}

TEST_P(EntryNotes, HistoricalLogbooksByNameAndNamesOutsideTheLogbooks) {
  const std::u16string old = logbook_;
  // Moving the clock forward makes the next Log start a new current logbook, so old is now a
  // historical logbook reached by name.
  clock_.SetLocal(2026, 12, 13, 10, 0, 0);
  ASSERT_EQ(Log(5, 2, u"next day"), S_OK);
  ASSERT_NE(Current(), old);
  EXPECT_EQ(Add(2, u"on the old day", 0, 0, old), 1);
  EXPECT_EQ(Add(1, u"on today", 0, 0, u""), 1);  // each logbook numbers its own notes
  EXPECT_EQ(OfEntry(2, old).size(), 1u);
  EXPECT_EQ(OfEntry(1, u"").at(0).text, u"on today");
  // Path pieces and an unknown name open no logbook: each gives S_FALSE and id 0.
  for (const char16_t* bad : {u"../x", u"a/b", u"..", u"no such logbook"}) {
    EXPECT_EQ(Add(1, u"x", 0, 0, bad, S_FALSE), 0) << kx::Utf16ToUtf8(bad);
  }
}

// A child process's work: its own server with the parent's settings, adding
// notes to entry 1. The exit code counts the failures.
int AddNotesInChild(const LogbookSettings& settings, const std::u16string& logbook, int n) {
  CKXEInterface* raw = nullptr;
  if (FAILED(CKXEInterface::Create(&raw))) return 100;
  {
    NamedLockGuard lock(LogbookLock(), "child");
    // The child copies the parent's settings under the Logbook lock, so its own server opens the
    // same stores.
    raw->settings = settings;
  }
  kx::BStr name(logbook), text(u"from a second process");
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    LONG id = 0;
    if (raw->AddLogNote(0, name.get(), 1, 0, text.get(), &id) != S_OK || id <= 0) ++failures;
  }
  // The failure count is capped at 99 so it fits an exit status and stays apart from 100, which
  // means the server could not be created.
  return failures > 99 ? 99 : failures;
}

TEST_P(EntryNotes, TwoProcessesAddingAtOnceDrawDistinctNumbers) {
  LogbookSettings settings;
  {
    NamedLockGuard lock(LogbookLock(), "test");
    settings = server_->settings;
    server_->logbook().DiscardSession();  // no connection crosses the fork
    // The parked session is dropped too, so neither child inherits an open store connection.
    server_->logbook().DropParkedSession();
  }
  pid_t children[2];
  for (pid_t& pid : children) {
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(AddNotesInChild(settings, logbook_, 200));
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  const std::vector<LONG> ids = OfLogbook(u"", 0, 0);
  // Two children adding 200 notes each give 400 notes. A set of the same size shows that no number
  // was drawn twice.
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(std::set<LONG>(ids.begin(), ids.end()).size(), 400u);
}

// 2026-12-12 10:00 in Berlin, the fixture's clock, as a UTC DATE.
constexpr DATE kChangedUtc = 46368 + 9.0 / 24;

TEST_P(EntryNotes, ChangesAndARemovalKeepEveryVersionWithWhoAndWhy) {
  // The note is added with author O'Brien and a fixed time, so later rows can show that both stay
  // unchanged.
  const LONG id = Add(5, u"first", 5, 46400.5);                // O'Brien
  ASSERT_EQ(ChangeWhy(id, u"second", u"typo", 6), S_OK);       // a user cut to 50
  // The plain change passes no cookie and no reason, so its row has an empty ChangedBy and a NULL
  // Reason.
  ASSERT_EQ(Change(id, u"third"), S_OK);                       // published: nobody, no reason
  std::vector<Note> now = OfEntry(5);                          // the note as published
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].text, u"third");
  EXPECT_EQ(now[0].user, u"O'Brien");
  EXPECT_EQ(now[0].date, 46400.5);
  ASSERT_EQ(RemoveWhy(id, u"duplicate", 5), S_OK);
  EXPECT_TRUE(OfEntry(5).empty());
  EXPECT_EQ(HasNotes(), std::vector<bool>(6, false));

  // The rows as stored: their columns in order, NULL for no new text and no reason.
  const std::u16string u50(50, u'u');
  struct Row {
    int64_t id, note, parent, version;
    std::u16string kind;
    DATE oldDate;
    std::u16string oldUser, oldNote, newNote, by;
    DATE at;
    std::u16string reason;
  };
  // Each row holds the version it makes (2..4), the entry as ParentID, and the note's earlier
  // author, time and text. The removal's NewNote is NULL.
  const Row want[] = {
      {1, id, 5, 2, u"change", 46400.5, u"O'Brien", u"first", u"second", u50, kChangedUtc, u"typo"},
      {2, id, 5, 3, u"change", 46400.5, u"O'Brien", u"second", u"third", u"", kChangedUtc, u"-"},
      {3, id, 5, 4, u"remove", 46400.5, u"O'Brien", u"third", u"-", u"O'Brien", kChangedUtc,
       u"duplicate"},
  };
  auto textOrDash = [](const kxdb::Value& v) {
    // A NULL column reads as "-", so the expected rows can mark "no value".
    return std::holds_alternative<std::monostate>(v) ? std::u16string(u"-") : Text(v);
  };
  std::vector<std::u16string> columns;
  ASSERT_KX_OK(OpenStore()->TableColumns(Table(u"NoteHistory"), &columns));
  // The column order is checked as part of the stored layout.
  EXPECT_EQ(columns, (std::vector<std::u16string>{u"ID", u"NoteID", u"ParentID", u"Version",
                                                  u"Kind", u"OldDate", u"OldUser", u"OldNote",
                                                  u"NewNote", u"ChangedBy", u"ChangedUTC",
                                                  u"Reason"}));
  const std::vector<kxdb::Row> rows = HistoryRows();
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const kxdb::Row& r = rows[i];
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(Int(r[0]), want[i].id);
    EXPECT_EQ(Int(r[1]), want[i].note);
    EXPECT_EQ(Int(r[2]), want[i].parent);
    EXPECT_EQ(Int(r[3]), want[i].version);
    EXPECT_EQ(Text(r[4]), want[i].kind);
    EXPECT_EQ(DateOf(r[5]), want[i].oldDate);
    EXPECT_EQ(Text(r[6]), want[i].oldUser);
    EXPECT_EQ(Text(r[7]), want[i].oldNote);
    EXPECT_EQ(textOrDash(r[8]), want[i].newNote);
    EXPECT_EQ(Text(r[9]), want[i].by);
    // The tolerance is half a millisecond, expressed in days.
    EXPECT_NEAR(DateOf(r[10]), want[i].at, 0.5 / 86400000);
    EXPECT_EQ(textOrDash(r[11]), want[i].reason);
  }

  // The versions a client reads; the number drawn again starts at 1 again.
  EXPECT_EQ(Add(2, u"again"), id);
  // Cookie 0 and an empty reason give a version with an empty user and an empty reason.
  ASSERT_EQ(ChangeWhy(id, u"again, corrected", u"", 0), S_OK);
  const std::vector<Version> versions = History(id);
  ASSERT_EQ(versions.size(), 6u);
  const DATE added = versions[4].date;  // now, as AddLogNote stamps it
  const std::vector<Version> wantVersions = {
      {1, NOTE_ADDED, 5, u"O'Brien", 46400.5, u"", u"", u"first"},
      {2, NOTE_CHANGED, 5, u50, versions[1].date, u"typo", u"first", u"second"},
      {3, NOTE_CHANGED, 5, u"", versions[2].date, u"", u"second", u"third"},
      {4, NOTE_REMOVED, 5, u"O'Brien", versions[3].date, u"duplicate", u"third", u""},
      {1, NOTE_ADDED, 2, u"", added, u"", u"", u"again"},
      {2, NOTE_CHANGED, 2, u"", versions[5].date, u"", u"again", u"again, corrected"},
  };
  EXPECT_EQ(versions, wantVersions);
  for (size_t i : {1, 2, 3, 5}) EXPECT_NEAR(versions[i].date, kChangedUtc, 0.5 / 86400000) << i;
  // The note's own time is local while history times are UTC, so the added version is one hour,
  // 1.0/24 of a day, after kChangedUtc.
  EXPECT_NEAR(added, kChangedUtc + 1.0 / 24, 0.5 / 86400000);  // local time, UTC off
  // A note never changed is its one version; no note, no versions.
  EXPECT_EQ(History(Add(3, u"plain", 5, 46401)),
            (std::vector<Version>{{1, NOTE_ADDED, 3, u"O'Brien", 46401, u"", u"", u"plain"}}));
  EXPECT_TRUE(History(77).empty());
}

// A change is made with its history row or not at all: a note the logbook
// lacks, or a store that refuses the change or the row, leaves neither.
TEST_P(EntryNotes, AChangeThatFailsLeavesNoHistoryRow) {
  // Changes and removals of a missing note give S_FALSE and write no history.
  EXPECT_EQ(ChangeWhy(99, u"x", u"why", 5), S_FALSE);
  EXPECT_EQ(RemoveWhy(99, u"why", 5), S_FALSE);
  EXPECT_EQ(Change(99, u"x"), S_FALSE);
  EXPECT_TRUE(HistoryRows().empty());
  EXPECT_TRUE(History(99).empty());

  const LONG id = Add(4, u"kept");
  // The store refuses every change and removal of a note after the history
  // row is written; the row must go with it.
  auto db = OpenStore();
  const std::u16string notes = u"\"" + Table(u"Notes") + u"\"";
  // Triggers refuse every update and delete on the notes table: a plpgsql function on the server
  // engine, RAISE(ABORT) triggers in a logbook file.
  if (Server()) {
    ASSERT_KX_OK(
        db->Execute(u"CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                    u"$$BEGIN RAISE EXCEPTION 'refused'; END$$"));
    ASSERT_KX_OK(db->Execute(u"CREATE TRIGGER refuse BEFORE UPDATE OR DELETE ON " + notes +
                             u" FOR EACH ROW EXECUTE FUNCTION refuse()"));
  } else {
    for (const char16_t* op : {u"UPDATE", u"DELETE"}) {
      ASSERT_KX_OK(db->Execute(u"CREATE TRIGGER refuse_" + std::u16string(op) + u" BEFORE " + op +
                               u" ON " + notes + u" BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
  }
  // Closes the test's own connection before the server opens the store for the refused changes.
  db.reset();
  EXPECT_TRUE(FAILED(ChangeWhy(id, u"lost", u"why", 5)));
  EXPECT_TRUE(FAILED(Change(id, u"lost")));
  EXPECT_TRUE(FAILED(RemoveWhy(id, u"why", 5)));
  // The history row is written before the note in the same transaction, so the refused note change
  // takes its row with it.
  EXPECT_TRUE(HistoryRows().empty());
  ASSERT_EQ(OfEntry(4).size(), 1u);
  EXPECT_EQ(OfEntry(4)[0].text, u"kept");
  EXPECT_EQ(HasNotes(), (std::vector<bool>{false, false, false, true, false, false}));
  // Only the added version remains, because no failed change left a row.
  EXPECT_EQ(History(id).size(), 1u);
}

// EngineName names each instance after its engine, file or server.
INSTANTIATE_TEST_SUITE_P(Engines, EntryNotes, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);

}  // namespace
}  // namespace kxls
