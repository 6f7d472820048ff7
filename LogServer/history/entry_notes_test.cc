// Notes on entries through IKXHistoricalLogNotes, on both engines: numbering,
// the entry's HasNotes as queries show it, what a note stores, the listings'
// selections, and two processes adding notes to one logbook at once.
#include "history/entry_notes.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "format/date_time.h"
#include "kx/bstr.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
#include "logbook/testing/logbook_fixture.h"
#include "runtime/testing/fake_client_info.h"

namespace kxls {
namespace {

using kxtest::Engine;

struct Note {
  LONG id = 0, entry = 0;
  std::u16string user, text;
  DATE date = 0;
};

class EntryNotes : public kxtest::LogbookFixture {
 protected:
  void SetUp() override {
    LogbookFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    clients_.clients = {{0x08000005, {u"O'Brien", u"hmi-2"}},  // cookie 5
                        {0x08000006, {std::u16string(60, u'u'), u"hmi-3"}}};
    server_->SetClientInfoForTesting(&clients_);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Log(5, 1, u"entry"), S_OK);  // entries 1..6
    logbook_ = Current();
  }
  void TearDown() override {
    if (server_) server_->SetClientInfoForTesting(nullptr);
    LogbookFixture::TearDown();
  }

  std::u16string Current() {
    NamedLockGuard lock(LogbookLock(), "test");
    return CurrentName(*server_);
  }

  LONG Add(LONG entry, std::u16string_view text, ULONG cookie = 0, DATE stamp = 0,
           std::u16string_view logbook = u"", HRESULT expect = S_OK) {
    kx::BStr name(logbook), t(text);
    LONG id = -1;
    EXPECT_EQ(server_->AddLogNote(cookie, name.get(), entry, stamp, t.get(), &id), expect);
    return id;
  }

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
    for (void* a : std::initializer_list<void*>{ids, entries, users, dates, texts}) CoTaskMemFree(a);
    return out;
  }

  std::vector<Note> OfEntry(LONG entry, std::u16string_view logbook = u"") {
    kx::BStr name(logbook);
    LONG* ids = nullptr;
    BSTR *users = nullptr, *texts = nullptr;
    DATE* dates = nullptr;
    LONG count = -1;
    EXPECT_EQ(server_->GetLogNotes(name.get(), entry, &ids, &users, &dates, &texts, &count), S_OK);
    return Take(count, ids, nullptr, users, dates, texts);
  }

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
    EXPECT_EQ(server_->GetLogData(cookie_, 0, nullptr, 1033, name.get(), nullptr, 0, 0, 0,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, &ids, &flags, nullptr, &count),
              S_OK);
    std::vector<bool> out(6);
    for (LONG i = 0; i < count; ++i) {
      if (ids[i] >= 1 && ids[i] <= 6) out[ids[i] - 1] = flags[i] != 0;
    }
    CoTaskMemFree(ids);
    CoTaskMemFree(flags);
    return out;
  }

  HRESULT Change(LONG id, std::u16string_view text) {
    kx::BStr name, t(text);
    return server_->ChangeLogNote(name.get(), id, t.get());
  }
  HRESULT Remove(LONG id) {
    kx::BStr name;
    return server_->RemoveLogNote(name.get(), id);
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
  EXPECT_EQ(HasNotes(), (std::vector<bool>{false, false, false, false, true, false}));
  EXPECT_EQ(Remove(1), S_OK);
  EXPECT_EQ(HasNotes(), std::vector<bool>(6, false));
  // Unknown notes, and a note on no entry (it could never be shown).
  EXPECT_EQ(Change(99, u"x"), S_FALSE);
  EXPECT_EQ(Remove(99), S_FALSE);
  EXPECT_EQ(Add(99, u"orphan", 0, 0, u"", S_FALSE), 0);
  EXPECT_TRUE(OfLogbook(u"", 0, 0).empty());
}

TEST_P(EntryNotes, ANoteStoresItsTimeAuthorAndTextCutOnCharacters) {
  const DATE now = kxfmt::GetNowAsDate(false);
  std::u16string longText(1500, u'n');
  longText[1019] = u'\xD83D';  // a pair across the cut goes whole
  longText[1020] = u'\xDE00';
  const LONG a = Add(5, longText, 5);                    // stamp 0: now; the client's user
  const LONG b = Add(5, u"later", 6, 46400.5);           // a user longer than its width
  const LONG c = Add(5, u"", 77);                        // a client the kernel does not know
  std::vector<Note> notes = OfEntry(5);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].id, a);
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
  EXPECT_EQ(notes[1].text, std::u16string(1020, u'c'));
  EXPECT_EQ(notes[1].user, std::u16string(50, u'u'));
  EXPECT_EQ(notes[1].date, 46400.5);
}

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
  clock_.SetLocal(2026, 12, 13, 10, 0, 0);
  ASSERT_EQ(Log(5, 2, u"next day"), S_OK);
  ASSERT_NE(Current(), old);
  EXPECT_EQ(Add(2, u"on the old day", 0, 0, old), 1);
  EXPECT_EQ(Add(1, u"on today", 0, 0, u""), 1);  // each logbook numbers its own notes
  EXPECT_EQ(OfEntry(2, old).size(), 1u);
  EXPECT_EQ(OfEntry(1, u"").at(0).text, u"on today");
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
    raw->settings = settings;
  }
  kx::BStr name(logbook), text(u"from a second process");
  int failures = 0;
  for (int i = 0; i < n; ++i) {
    LONG id = 0;
    if (raw->AddLogNote(0, name.get(), 1, 0, text.get(), &id) != S_OK || id <= 0) ++failures;
  }
  return failures > 99 ? 99 : failures;
}

TEST_P(EntryNotes, TwoProcessesAddingAtOnceDrawDistinctNumbers) {
  LogbookSettings settings;
  {
    NamedLockGuard lock(LogbookLock(), "test");
    settings = server_->settings;
    server_->session.reset();  // no connection crosses the fork
    server_->parkedSession.reset();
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
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(std::set<LONG>(ids.begin(), ids.end()).size(), 400u);
}

INSTANTIATE_TEST_SUITE_P(Engines, EntryNotes, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);

}  // namespace
}  // namespace kxls
