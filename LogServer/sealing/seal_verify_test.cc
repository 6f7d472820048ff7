// The verification of the seal chain through IKXLogSealVerify on a real
// project (both engines): page-outs keep a chain that verifies, and each way
// of tampering with the stores is found and named by logbook and entry.
// The file engine also takes random single-byte changes of a logbook file,
// and a writer killed while it logs leaves a chain that verifies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/date_time.h"
#include "frame/server_object.h"
#include "history/logbook_index.h"
#include "sealing/seal_verify.h"
#include "kestrix/seal_verify.h"
#include "kx/bstr.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
#include "sealing/seal_service.h"
#include "sealing/seals_table.h"
#include "logbook/testing/logbook_fixture.h"
#include "seal/canonical_form.h"
#include "seal/key_file.h"
#include "seal/seal_chain.h"
#include "testing/status_assert.h"

namespace kxls {
namespace {

using kxtest::Engine;
namespace fs = std::filesystem;
using nlohmann::json;

const std::u16string kDay1 = u"2026-12-12";
const std::u16string kDay2 = u"2026-12-13";
const std::u16string kDay3 = u"2026-12-14";

std::string Hex(std::string_view s) {
  std::string out;
  char buf[3];
  for (unsigned char b : s) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}
std::string Hex(const seal::Seal& s) {
  return Hex(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

class SealVerify : public kxtest::LogbookFixture {
 protected:
  void SetUp() override {
    LogbookFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    verificationKey_ = seal::NewVerificationKey();
    keyLine_ = seal::EncodeVerificationKey(verificationKey_);
    keyPath_ = (dir_ / "seal.key").string();
    ASSERT_TRUE(seal::WriteSealingKeyFile(keyPath_, 0, seal::FirstEpochKey(verificationKey_), seal::KeyBytes{}).ok());
    server_->settings.Seal = true;
    server_->settings.SealKeyFile = kx::Utf8ToUtf16(keyPath_);
  }

  struct Result {
    HRESULT hr = E_FAIL;
    json report;
  };
  // VerifySeals through the interface; keyLine "" = consistency only.
  Result Verify(std::u16string_view logbook = u"", const std::string* keyLine = nullptr,
                IKXLogVerifyProgress* progress = nullptr) {
    kx::ComPtr<IKXLogSealVerify> v;
    Result r;
    EXPECT_EQ(server_->QueryInterface(IID_IKXLogSealVerify, reinterpret_cast<void**>(v.Put())),
              S_OK);
    if (!v) return r;
    kx::BStr name(logbook), key(kx::Utf8ToUtf16(keyLine ? *keyLine : keyLine_));
    BSTR text = nullptr;
    r.hr = v->VerifySeals(name.get(), key.get(), progress, &text);
    const std::string s = text ? kx::Utf16ToUtf8(kx::AsView(text)) : "";
    SysFreeString(text);
    r.report = json::parse(s, nullptr, false);
    EXPECT_FALSE(r.report.is_discarded()) << s;
    return r;
  }

  // VerifySealsAgainst with the key and a witness's text.
  Result VerifyAgainst(const std::string& witness, std::u16string_view logbook = u"") {
    kx::ComPtr<IKXLogSealChain> v;
    Result r;
    EXPECT_EQ(server_->QueryInterface(IID_IKXLogSealChain, reinterpret_cast<void**>(v.Put())),
              S_OK);
    if (!v) return r;
    kx::BStr name(logbook), key(kx::Utf8ToUtf16(keyLine_)), heads(kx::Utf8ToUtf16(witness));
    BSTR text = nullptr;
    r.hr = v->VerifySealsAgainst(name.get(), key.get(), heads.get(), nullptr, &text);
    const std::string s = text ? kx::Utf16ToUtf8(kx::AsView(text)) : "";
    SysFreeString(text);
    r.report = json::parse(s, nullptr, false);
    EXPECT_FALSE(r.report.is_discarded()) << s;
    return r;
  }
  json SealHead() {
    kx::ComPtr<IKXLogSealChain> v;
    EXPECT_EQ(server_->QueryInterface(IID_IKXLogSealChain, reinterpret_cast<void**>(v.Put())),
              S_OK);
    BSTR text = nullptr;
    if (!v || v->GetSealHead(&text) != S_OK) return json();
    const std::string s = kx::Utf16ToUtf8(kx::AsView(text));
    SysFreeString(text);
    return json::parse(s, nullptr, false);
  }
  // The process is done with the chain for now: the turn is given up with
  // the head in the lock file, the logbook closed.
  void GiveUpTurn() {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->seals().ReleaseTurnForTesting();
    server_->logbook().CloseLogbook();
    server_->logbook().DropParkedSession();
  }
  std::u16string DeleteEntries(const std::u16string& day, const std::u16string& ids) {
    return u"DELETE FROM " + Table(u"Seals", day) + u" WHERE \"EntryID\" IN (" + ids + u")";
  }

  // Four entries on each of three days: page-outs to the 13th and the 14th.
  void ThreeDays() {
    for (int day = 12; day <= 14; ++day) {
      clock_.SetLocal(2026, 12, day, 10, 0, 0);
      for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(Log(5, 1, u"day " + kx::Utf8ToUtf16(std::to_string(day)) + u" entry " +
                                kx::Utf8ToUtf16(std::to_string(i))),
                  S_OK);
      }
    }
  }
  void CloseLogbookForTest() {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->logbook().CloseLogbook();
    server_->logbook().DropParkedSession();
  }
  std::u16string Table(std::u16string_view base, const std::u16string& day) const {
    return Server() ? u"\"" + std::u16string(base) + u"#" + day + u"\""
                    : u"\"" + std::u16string(base) + u"\"";
  }
  void Tamper(const std::u16string& day, const std::vector<std::u16string>& sql) {
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(day), false, &db));
    for (const std::u16string& s : sql) ASSERT_KX_OK(db->Execute(s)) << kx::Utf16ToUtf8(s);
  }
  void RemoveLogbook(const std::u16string& day) {
    if (!Server()) {
      ASSERT_TRUE(fs::remove(dir_ / "Logs" / (kx::Utf16ToUtf8(day) + ".KXL")));
      return;
    }
    Tamper(day, {u"DROP TABLE " + Table(u"Logbook", day), u"DROP TABLE " + Table(u"Seals", day)});
  }
  // An old entry changed and sealed again with the key the machine holds now.
  void ResealWithCurrentKey(const std::u16string& day, int64_t id) {
    Tamper(day, {u"UPDATE " + Table(u"Logbook", day) + u" SET \"Text\" = 'forged' WHERE \"ID\" = " +
                 kx::Utf8ToUtf16(std::to_string(id))});
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(day), false, &db));
    std::vector<StoredSeal> chain;
    ASSERT_KX_OK(ReadLogbookSeals(*db, Server() ? day : u"",
                                  [&](const StoredSeal& s) { chain.push_back(s); }));
    size_t at = 0;
    while (at < chain.size() && chain[at].entryId != id) ++at;
    ASSERT_TRUE(at > 0 && at < chain.size());
    uint64_t epoch = 0;
    seal::SecretKey key;
    ASSERT_TRUE(seal::ReadSealingKeyFile(keyPath_, &epoch, &key).ok());
    ASSERT_GT(epoch, 0u);
    const seal::Seal forged =
        seal::RecordMac(seal::RecordMacKey(key)).Compute(chain[at - 1].seal, chain[at].record);
    ASSERT_KX_OK(db->Execute(u"UPDATE " + Table(u"Seals", day) + u" SET \"Seal\" = " +
                             (Server() ? u"decode('" + kx::Utf8ToUtf16(Hex(forged)) + u"', 'hex')"
                                       : u"X'" + kx::Utf8ToUtf16(Hex(forged)) + u"'") +
                             u" WHERE \"EntryID\" = " + kx::Utf8ToUtf16(std::to_string(id))));
  }

  seal::SecretKey verificationKey_;
  std::string keyLine_;
  std::string keyPath_;
};

TEST_P(SealVerify, PageOutsKeepAChainThatVerifies) {
  ThreeDays();
  CloseLogbookForTest();
  Result r = Verify();
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], 12);
  EXPECT_EQ(r.report["counts"]["epochs"], 2);
  EXPECT_EQ(r.report["counts"]["logbooks"], 3);
  EXPECT_EQ(r.report["openRecords"], 4 + 1);  // the 14th's start and entries
  EXPECT_TRUE(r.report["lastVouched"].is_string());
  EXPECT_EQ(r.report["notSealed"], json::array());
  // Each logbook alone, its part of the chain.
  for (const std::u16string& day : {kDay1, kDay2, kDay3}) {
    SCOPED_TRACE(kx::Utf16ToUtf8(day));
    r = Verify(day);
    EXPECT_EQ(r.hr, S_OK) << r.report.dump();
    EXPECT_EQ(r.report["outcome"], "intact");
    EXPECT_EQ(r.report["counts"]["entries"], 4);
    EXPECT_EQ(r.report["counts"]["logbooks"], 1);
  }
  const std::string none;
  r = Verify(u"", &none);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.report["outcome"], "consistent");
  EXPECT_EQ(r.report["keyChecked"], false);

  const std::string wrong = seal::EncodeVerificationKey(seal::NewVerificationKey());
  r = Verify(u"", &wrong);
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.report["outcome"], "wrong-key");
  EXPECT_FALSE(r.report.contains("break"));

  const std::string mistyped = std::string(keyLine_).replace(30, 1, keyLine_[30] == 'a' ? "b" : "a");
  for (const auto& [name, key] : {std::pair<std::u16string, std::string>{u"../x", keyLine_},
                                  {u"NoSuchDay", keyLine_},
                                  {u"", mistyped}}) {
    SCOPED_TRACE(kx::Utf16ToUtf8(name));
    r = Verify(name, &key);
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(r.report["outcome"], "refused") << r.report.dump();
  }
}

// A logbook's name comes back when the clock goes back a day: the chain
// goes on in the older logbook, whose Seals table then holds two parts of
// the chain with another logbook between them.
TEST_P(SealVerify, ALogbookWrittenAgainAfterAnotherVerifies) {
  for (int day : {12, 13, 12, 14}) {
    clock_.SetLocal(2026, 12, day, 10, 0, 0);
    for (int i = 1; i <= 3; ++i) {
      ASSERT_EQ(Log(5, 1, u"day " + kx::Utf8ToUtf16(std::to_string(day))), S_OK);
    }
  }
  CloseLogbookForTest();
  Result r = Verify();
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], 12);
  EXPECT_EQ(r.report["counts"]["logbooks"], 3);  // logbooks, not the starts in them
  EXPECT_EQ(r.report["counts"]["logbookStarts"], 4);
  r = Verify(kDay1);
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], 6);
  // A change in the second part is still found and named.
  Tamper(kDay1, {u"UPDATE " + Table(u"Logbook", kDay1) + u" SET \"Text\" = 'x' WHERE \"ID\" = 5"});
  r = Verify();
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.report["outcome"], "broken") << r.report.dump();
  EXPECT_EQ(r.report["break"]["kind"], "changed");
  EXPECT_EQ(r.report["break"]["logbook"], kx::Utf16ToUtf8(kDay1));
  EXPECT_EQ(r.report["break"]["entryId"], 5);
  r = Verify(kDay1);
  EXPECT_EQ(r.report["outcome"], "broken") << r.report.dump();
  EXPECT_EQ(r.report["break"]["entryId"], 5);
  // The first part's last entry cut with the page-out that counted it: the
  // second part may not simply resume there.
  const std::u16string seals = Table(u"Seals", kDay1);
  Tamper(kDay1, {u"DELETE FROM " + seals + u" WHERE \"Kind\" = 6 AND \"Position\" < (SELECT \"Position\" FROM " +
                     seals + u" WHERE \"EntryID\" = 4)",
                 u"DELETE FROM " + seals + u" WHERE \"EntryID\" = 3",
                 u"DELETE FROM " + Table(u"Logbook", kDay1) + u" WHERE \"ID\" = 3"});
  for (const std::u16string& scope : {std::u16string(), kDay1}) {
    SCOPED_TRACE(kx::Utf16ToUtf8(scope));
    r = Verify(scope);
    EXPECT_EQ(r.report["outcome"], "broken") << r.report.dump();
    EXPECT_EQ(r.report["break"]["kind"], "removed");
    EXPECT_EQ(r.report["break"]["recordKind"], "logbook start");
  }
}

// The same with size control: 2026-12-12, in two parts with 2026-12-13
// between them, is removed whole. Its removal record names both parts, so
// the chain of what remains crosses the second part's place between
// 2026-12-13 and 2026-12-14.
TEST_P(SealVerify, ALogbookOfTwoPartsRemovedBySizeControlLeavesAChainThatVerifies) {
  server_->settings.MaxFiles = 2;
  ASSERT_EQ(server_->SetLogFilePath(nullptr), S_OK);
  for (int day : {12, 13, 12, 14}) {
    clock_.SetLocal(2026, 12, day, 10, 0, 0);
    ASSERT_EQ(Log(5, 1, u"day " + kx::Utf8ToUtf16(std::to_string(day))), S_OK);
  }
  CloseLogbookForTest();
  EXPECT_FALSE(LogbookExists(kDay1));
  const Result r = Verify();
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], 2);
  EXPECT_EQ(r.report["counts"]["logbooks"], 2);
  EXPECT_EQ(r.report["removedLogbooks"], json::array({kx::Utf16ToUtf8(kDay1)}));
}

// A server table with a trigger that changes entries on their way in: the
// seal covers the row the server kept (read back), not the row bound.
TEST_P(SealVerify, AnEntryATriggerChangesIsSealedAsStored) {
  if (!Server()) GTEST_SKIP() << "a file's triggers cannot change the row inserted";
  clock_.SetLocal(2026, 12, 12, 10, 0, 0);
  ASSERT_EQ(Log(5, 1, u"before the trigger"), S_OK);
  CloseLogbookForTest();  // the next session sees the trigger
  Tamper(kDay1, {u"CREATE FUNCTION kx_test_upper() RETURNS trigger LANGUAGE plpgsql AS "
                 u"$$BEGIN NEW.\"Text\" := upper(NEW.\"Text\"); RETURN NEW; END$$",
                 u"CREATE TRIGGER kx_test_upper BEFORE INSERT ON " + Table(u"Logbook", kDay1) +
                     u" FOR EACH ROW EXECUTE FUNCTION kx_test_upper()"});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Log(5, 1, u"changed on its way in"), S_OK);
  CloseLogbookForTest();
  std::unique_ptr<kxdb::Connection> db;
  ASSERT_KX_OK(kxdb::OpenStore(StoreOf(kDay1), false, &db));
  std::vector<kxdb::Row> rows;
  ASSERT_KX_OK(db->Query(u"SELECT count(*) FROM " + Table(u"Logbook", kDay1) +
                             u" WHERE \"Text\" = 'CHANGED ON ITS WAY IN'",
                         {}, &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], kxdb::Value{int64_t{3}});
  const Result r = Verify();
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], 4);
}

// A trigger added while the session is open: the entries it changes are
// sealed as stored from the next epoch on.
TEST_P(SealVerify, ATriggerAddedWhileTheSessionIsOpenIsSeenFromTheNextEpoch) {
  if (!Server()) GTEST_SKIP() << "a file's triggers cannot change the row inserted";
  ASSERT_EQ(Log(5, 1, u"before the trigger"), S_OK);
  Tamper(kDay1, {u"CREATE FUNCTION kx_test_upper() RETURNS trigger LANGUAGE plpgsql AS "
                 u"$$BEGIN NEW.\"Text\" := upper(NEW.\"Text\"); RETURN NEW; END$$",
                 u"CREATE TRIGGER kx_test_upper BEFORE INSERT ON " + Table(u"Logbook", kDay1) +
                     u" FOR EACH ROW EXECUTE FUNCTION kx_test_upper()"});
  clock_.Advance(std::chrono::hours(1));  // the epoch is due: the next entry ends it first
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Log(5, 1, u"changed on its way in"), S_OK);
  CloseLogbookForTest();
  const Result r = Verify();
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], 3);
}

// Values the store keeps otherwise than they were given (cut at a NUL, a
// lone surrogate through UTF-8, a date rounded or without a calendar day)
// and values at the edge of what it keeps: the seals cover the stored row.
TEST_P(SealVerify, EntriesAreSealedAsStored) {
  const DATE ms = 1.0 / 86400000;
  struct Case {
    std::u16string text, param1;
    DATE stamp;
  } cases[] = {
      {u"plain", u"", 0},
      {std::u16string(u"cut\0here", 8), std::u16string(u"p\0q", 3), 0},
      {std::u16string(1, char16_t{0xDC00}) + u"lone", std::u16string(1, char16_t{0xD800}), 0},
      {u"midnight", u"1", 46368.0},
      {u"sub-millisecond", u"1.5", 46368.5 + 0.6 * ms},
      {u"\u00e4\U0001F600 ok", u"x", 46368.5 + 0.4 * ms},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Log(5, 1, c.text, 0, nullptr, c.stamp, c.param1, 7), S_OK) << kx::Utf16ToUtf8(c.text);
  }
  CloseLogbookForTest();
  const Result r = Verify();
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], static_cast<int64_t>(std::size(cases)));
}

// Each record is sealed over the one before it, so the writers of a project
// take turns on the chain: two servers of one process share the process's
// turn, and each takes the chain as the other left it.
TEST_P(SealVerify, TwoServersOfOneProcessTakeTurns) {
  kxls::CKXEInterface* raw = nullptr;
  ASSERT_EQ(kxls::CKXEInterface::Create(&raw), S_OK);
  auto second = kx::ComPtr<kxls::CKXEInterface>::Attach(raw);
  second->settings = server_->settings;
  int32_t category = 5, event = 1;
  ASSERT_EQ(second->catalogue().AddCategory(u"Alarm", 0, false, &category, false),
            RecordAddition::kDone);
  ASSERT_EQ(second->catalogue().AddEvent(5, u"High", 0, false, &event, false),
            RecordAddition::kDone);
  kx::BStr text(u"second writer"), param1(u"");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Log(5, 1, u"first writer"), S_OK);
    ASSERT_EQ(second->Log(0, 5, 1, 0, text.get(), param1.get(), 0, nullptr), S_OK);
  }
  auto stop = [](kxls::CKXEInterface& server) {
    NamedLockGuard lock(LogbookLock(), "test");
    server.seals().Stop();
    server.logbook().CloseLogbook();
    server.logbook().DropParkedSession();
  };
  stop(*server_);
  ASSERT_EQ(second->Log(0, 5, 1, 0, text.get(), param1.get(), 0, nullptr), S_OK);
  stop(*second);
  EXPECT_EQ(Count(kDay1), 7u);
  EXPECT_EQ(runtimeLog_.Text().find("sealing:"), std::string::npos) << runtimeLog_.Text();
  const Result r = Verify();
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], 7);
}

// Another process keeps the chain's turn longer than a writer waits: the
// entry is refused with a report that says why, and nothing is stored;
// once the turn is free the next entry goes in and the chain verifies.
TEST_P(SealVerify, AnEntryThatCannotGetTheTurnIsRefusedAndSaysWhy) {
  const int holder = ::open((keyPath_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  server_->seals().SetIntervalsForTesting(kSealEpochInterval, std::chrono::milliseconds(50));
  EXPECT_NE(Log(5, 1, u"refused"), S_OK);
  EXPECT_NE(runtimeLog_.Text().find("the seal chain's turn cannot be taken"), std::string::npos)
      << runtimeLog_.Text();
  ::close(holder);
  ASSERT_EQ(Log(5, 1, u"stored"), S_OK);
  CloseLogbookForTest();
  EXPECT_EQ(Count(kDay1), 1u);
  const Result r = Verify();
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], 1);
}

// Size control in two processes at once: the one that waited for the turn
// finds the logbook gone that the other one recorded and removed meanwhile,
// and seals no second removal record of it.
TEST_P(SealVerify, ALogbookRemovedWhileSizeControlWaitedIsNotRecordedAgain) {
  ASSERT_EQ(Log(5, 1, u"day 12"), S_OK);
  clock_.SetLocal(2026, 12, 13, 10, 0, 0);
  ASSERT_EQ(Log(5, 1, u"day 13"), S_OK);
  {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->seals().ReleaseTurnForTesting();
  }
  const int holder = ::open((keyPath_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  RemovalVerdict verdict = RemovalVerdict::kMayGo;
  std::thread sizeControl([&] {
    NamedLockGuard lock(LogbookLock(), "test");
    verdict = server_->seals().RecordRemoval(Server() ? kDay1 : StoreOf(kDay1).databaseName);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // it waits for the turn
  RemoveLogbook(kDay1);  // as the other process did, after its removal record
  ::close(holder);
  sizeControl.join();
  EXPECT_EQ(verdict, RemovalVerdict::kFailed);
  CloseLogbookForTest();
  std::unique_ptr<kxdb::Connection> db;
  ASSERT_KX_OK(kxdb::OpenStore(StoreOf(kDay2), false, &db));
  std::string kinds;
  ASSERT_KX_OK(ReadLogbookSeals(*db, Server() ? kDay2 : u"", [&](const StoredSeal& s) {
    kinds += std::to_string(static_cast<int>(s.kind)) + " ";
  }));
  EXPECT_EQ(kinds, "7 2 ");
}

// A writer that died between its turns left the chain's head in the turn's
// lock file: the next process continues from there, not from what the
// stores hold now, so the newest entries cut while no process ran are
// found when the chain is written on.
TEST_P(SealVerify, TheNewestEntriesCutWhileNoProcessRanAreFound) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(Log(5, 1, u"entry"), S_OK);
  {
    // The process dies between turns: the turn was given up with the head.
    NamedLockGuard lock(LogbookLock(), "test");
    server_->seals().ReleaseTurnForTesting();
    server_->logbook().CloseLogbook();
    server_->logbook().DropParkedSession();
    // The next process is another writer.
    server_->seals().ForgetForTesting(/*newRun=*/true, /*newWriter=*/true);
  }
  Tamper(kDay1, {u"DELETE FROM " + Table(u"Seals", kDay1) + u" WHERE \"EntryID\" = 3",
                 u"DELETE FROM " + Table(u"Logbook", kDay1) + u" WHERE \"ID\" = 3"});
  ASSERT_EQ(Log(5, 1, u"written on"), S_OK);
  {
    // Its stop seal counts the epoch's records, the cut one among them.
    NamedLockGuard lock(LogbookLock(), "test");
    server_->seals().Stop();
    server_->logbook().CloseLogbook();
    server_->logbook().DropParkedSession();
  }
  const Result r = Verify();
  EXPECT_EQ(r.report["outcome"], "broken") << r.report.dump();
  EXPECT_EQ(r.report["break"]["kind"], "removed");
  EXPECT_EQ(r.report["break"]["entryId"], 4);
}

// Processes take turns on the chain through the lock beside the sealing
// key: two writers in processes of their own log with pauses (each pause
// longer than a turn is kept idle, so the turn changes hands between
// entries), one stops cleanly and one is killed; the parent writes on after
// them. Nothing is lost and the chain verifies.
TEST_P(SealVerify, ProcessesTakeTurnsOnTheChain) {
  constexpr int kEach = 15;
  // Each writer says on a pipe that all its entries were taken (an exit
  // status would carry a sanitizer's verdict on threads left at _exit).
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  auto writer = [&](const char16_t* name, bool stop) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(done[0]);
    for (int i = 0; i < kEach; ++i) {
      if (Log(5, 1, name) != S_OK) {
        std::fprintf(stderr, "%s\n", runtimeLog_.Text().c_str());
        ::_exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25 + 10 * (i % 3)));
    }
    if (stop) {
      NamedLockGuard lock(LogbookLock(), "test");
      server_->seals().Stop();
      server_->logbook().CloseLogbook();
    }
    (void)!::write(done[1], "k", 1);
    ::_exit(0);
  };
  const pid_t a = writer(u"process a", true);
  ASSERT_GE(a, 0);
  const pid_t b = writer(u"process b", false);
  ASSERT_GE(b, 0);
  ::close(done[1]);
  for (pid_t child : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  char answers[3] = {};
  const ssize_t n = ::read(done[0], answers, sizeof answers);
  ::close(done[0]);
  ASSERT_EQ(n, 2) << "a writer failed";
  ASSERT_EQ(Log(5, 1, u"after them"), S_OK);
  CloseLogbookForTest();
  EXPECT_EQ(Count(kDay1), 2u * kEach + 1);
  // The writers' entries interleave: the turn changed hands between them.
  std::unique_ptr<kxdb::Connection> db;
  ASSERT_KX_OK(kxdb::OpenStore(StoreOf(kDay1), false, &db));
  std::vector<kxdb::Row> rows;
  ASSERT_KX_OK(db->Query(u"SELECT \"Text\" FROM " + Table(u"Logbook", kDay1) + u" ORDER BY \"ID\"",
                         {}, &rows));
  int changes = 0;
  for (size_t i = 1; i < rows.size(); ++i) changes += rows[i][0] != rows[i - 1][0];
  EXPECT_GE(changes, 4) << "the writers did not take turns";
  const Result r = Verify();
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], 2 * kEach + 1);
}

// The end of the chain cut back, with the seals of what was cut: the head
// the last writer left in the turn's lock file, and the sealing key file's
// epoch, say how far the chain went.
TEST_P(SealVerify, AChainCutAtItsEndIsFoundByTheHeadsTheMachineKeeps) {
  ThreeDays();
  GiveUpTurn();
  Result r = Verify();
  ASSERT_EQ(r.report["outcome"], "intact") << r.report.dump();
  ASSERT_EQ(r.report["heads"].size(), 2u) << r.report.dump();
  EXPECT_EQ(r.report["heads"][0]["source"], "the seal chain's lock file");
  EXPECT_EQ(r.report["heads"][1]["source"], "the sealing key file");
  EXPECT_EQ(r.report["heads"][1]["epoch"], 2);
  EXPECT_TRUE(r.report["heads"][1].contains("seal"));  // the seal its epoch follows
  for (const json& h : r.report["heads"]) EXPECT_EQ(h["result"], "reached");
  EXPECT_EQ(r.report["headsNotChecked"], json::array());

  // The two newest entries and their seals.
  Tamper(kDay3, {DeleteEntries(kDay3, u"3, 4"),
                 u"DELETE FROM " + Table(u"Logbook", kDay3) + u" WHERE \"ID\" IN (3, 4)"});
  r = Verify();
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.report["outcome"], "broken") << r.report.dump();
  EXPECT_EQ(r.report["break"]["kind"], "truncated");
  EXPECT_NE(r.report["break"]["detail"].get<std::string>().find("lock file"), std::string::npos);
  EXPECT_EQ(r.report["heads"][0]["result"], "beyond the end");

  // The newest logbook gone and the epoch seal of the one before, the lock
  // file removed: the key file is an epoch ahead of the chain.
  RemoveLogbook(kDay3);
  Tamper(kDay2, {u"DELETE FROM " + Table(u"Seals", kDay2) + u" WHERE \"Position\" = (SELECT MAX(\"Position\") FROM " +
                 Table(u"Seals", kDay2) + u")"});
  ASSERT_TRUE(fs::remove(keyPath_ + ".lock"));
  r = Verify();
  EXPECT_EQ(r.report["outcome"], "broken") << r.report.dump();
  EXPECT_EQ(r.report["break"]["kind"], "truncated");
  EXPECT_NE(r.report["break"]["detail"].get<std::string>().find("the sealing key file"),
            std::string::npos);
  ASSERT_EQ(r.report["headsNotChecked"].size(), 1u);
  EXPECT_NE(r.report["headsNotChecked"][0].get<std::string>().find("no writer took a turn"),
            std::string::npos);
}

// An auditor keeps the head verify gave (or the server served) off the
// machine: the chain must extend it exactly, so neither a cut end nor an end
// written anew with the machine's key passes.
TEST_P(SealVerify, AWitnessHeldOffTheMachineFindsACutOrRewrittenEnd) {
  ThreeDays();
  GiveUpTurn();
  Result r = VerifyAgainst("");
  ASSERT_EQ(r.report["outcome"], "intact") << r.report.dump();
  EXPECT_EQ(r.report["head"]["epoch"], 2);
  EXPECT_EQ(r.report["head"]["records"], 5);  // the 14th's start and its four entries
  const std::string first = r.report["head"]["line"];
  EXPECT_EQ(first.rfind("kxseal-head-v1 epoch=2 records=5 seal=", 0), 0u) << first;

  ASSERT_EQ(Log(5, 1, u"after the witness"), S_OK);
  const json served = SealHead();
  ASSERT_TRUE(served.is_object());
  EXPECT_EQ(served["logbook"], kx::Utf16ToUtf8(kDay3));
  EXPECT_EQ(served["records"], 6);
  GiveUpTurn();
  r = VerifyAgainst("# kept elsewhere\n" + first + "\n");
  ASSERT_EQ(r.report["outcome"], "intact") << r.report.dump();
  EXPECT_EQ(r.report["heads"][0]["source"], "the witness (line 2)");
  EXPECT_EQ(r.report["heads"][0]["result"], "reached");
  const std::string second = r.report["head"]["line"];
  EXPECT_EQ(second, served["line"]);

  // The newest entry cut (and the lock file with it).
  Tamper(kDay3, {DeleteEntries(kDay3, u"5"),
                 u"DELETE FROM " + Table(u"Logbook", kDay3) + u" WHERE \"ID\" = 5"});
  ASSERT_TRUE(fs::remove(keyPath_ + ".lock"));
  r = VerifyAgainst(second);
  EXPECT_EQ(r.report["outcome"], "broken") << r.report.dump();
  EXPECT_EQ(r.report["break"]["kind"], "truncated");
  EXPECT_NE(r.report["break"]["detail"].get<std::string>().find("the witness (line 1)"),
            std::string::npos);
  // Written on from the cut with the key the machine holds: another entry
  // in its place, sealed well, but not the one the witness saw.
  {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->seals().ForgetForTesting(/*newRun=*/false, /*newWriter=*/false);
  }
  ASSERT_EQ(Log(5, 1, u"forged in its place"), S_OK);
  GiveUpTurn();
  r = VerifyAgainst(second);
  EXPECT_EQ(r.report["outcome"], "broken") << r.report.dump();
  EXPECT_EQ(r.report["break"]["kind"], "forked");
  EXPECT_EQ(r.report["heads"][0]["result"], "forked");
  EXPECT_EQ(VerifyAgainst(first).report["heads"][0]["result"], "reached");

  for (const auto& [witness, logbook] : {std::pair<std::string, std::u16string>{"no head", u""},
                                         {"# only a comment", u""},
                                         {first, kDay3}}) {
    r = VerifyAgainst(witness, logbook);
    EXPECT_EQ(r.hr, S_FALSE);
    EXPECT_EQ(r.report["outcome"], "refused") << r.report.dump();
  }
}

// What queries trust beside the chain: a stale Date index in a logbook
// file (the index holds two of its four entries, so time-filtered queries
// miss the others, all sealed and unchanged) and a logbook index range
// narrowed under the file's own stamp. The chain holds; verify still fails.
TEST_P(SealVerify, WhatQueriesTrustIsCheckedBesideTheChain) {
  ThreeDays();
  CloseLogbookForTest();
  if (Server()) {
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(kDay1), false, &db));
    ASSERT_KX_OK(db->Execute(u"CREATE EXTENSION IF NOT EXISTS amcheck"))
        << "the test server has no amcheck (PostgreSQL's contrib modules)";
  }
  Result r = Verify();
  ASSERT_EQ(r.report["outcome"], "intact") << r.report.dump();
  EXPECT_EQ(r.report["storeFindings"], json::array());
  EXPECT_TRUE(r.report["integrityNotChecked"].is_null()) << r.report.dump();
  if (Server()) return;  // a server's stale index cannot be made from outside

  const std::string file = kx::Utf16ToUtf8(StoreOf(kDay2).databaseName);
  {
    // The Date index rebuilt with the first two entries only, then declared
    // whole again.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND "
                                 "tbl_name = 'Logbook' AND sql LIKE '%(\"Date\")%'",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW) << "no Date index";
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    auto exec = [&](const std::string& s) {
      ASSERT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << s << ": " << sqlite3_errmsg(db);
    };
    exec("PRAGMA writable_schema = ON; DELETE FROM sqlite_master WHERE name = '" + name + "'");
    sqlite3_close(db);
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    exec(sql + " WHERE \"ID\" <= 2");
    exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = '" + sql +
         "' WHERE name = '" + name + "'");
    sqlite3_close(db);
  }
  // The logbook index's range of the 14th shifted a minute later than its
  // entries; its stamp still vouches for it, as a changed index file would.
  {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->index().RefreshFileIndex(false);
    LogFileIndexEntry e;
    ASSERT_TRUE(server_->index().files().Find(StoreOf(kDay3).databaseName, &e));
    constexpr DATE kMinute = 1.0 / (24 * 60);
    ASSERT_TRUE(server_->index().files().Update(e.Name, e.FirstTime + kMinute, e.LastTime + kMinute,
                                           TakeStoreStamp(kx::Utf16ToUtf8(e.Name))));
  }
  r = Verify();
  EXPECT_EQ(r.hr, S_FALSE);
  ASSERT_EQ(r.report["outcome"], "damaged") << r.report.dump();
  ASSERT_EQ(r.report["storeFindings"].size(), 2u) << r.report.dump();
  EXPECT_EQ(r.report["storeFindings"][0]["logbook"], kx::Utf16ToUtf8(kDay2));
  EXPECT_EQ(r.report["storeFindings"][0]["check"], "store integrity");
  EXPECT_EQ(r.report["storeFindings"][1]["logbook"], kx::Utf16ToUtf8(kDay3));
  EXPECT_EQ(r.report["storeFindings"][1]["check"], "index range");
  EXPECT_NE(r.report["summary"].get<std::string>().find("damaged"), std::string::npos);
}

TEST_P(SealVerify, ALogbookWithoutSealsIsListedAsNotSealed) {
  server_->settings.Seal = false;
  ASSERT_EQ(Log(5, 1, u"before sealing"), S_OK);
  clock_.SetLocal(2026, 12, 13, 10, 0, 0);
  server_->settings.Seal = true;
  ASSERT_EQ(Log(5, 1, u"sealed"), S_OK);
  CloseLogbookForTest();
  Result r = Verify();
  // The chain begins in the 13th: its chain start names no earlier logbook.
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["notSealed"], json::array({kx::Utf16ToUtf8(kDay1)}));
  EXPECT_EQ(r.report["beforeSealing"], json::array({kx::Utf16ToUtf8(kDay1)}));
  r = Verify(kDay1);
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.report["outcome"], "not-sealed");

  // A logbook written after the chain began, without seals and without the
  // chain's record that sealing was off: a logbook added by hand (here by a
  // server that does not find the chain's key file).
  {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->seals().Stop();
  }
  server_->settings.Seal = false;
  server_->settings.SealKeyFile = kx::Utf8ToUtf16((dir_ / "elsewhere.key").string());
  clock_.SetLocal(2026, 12, 14, 10, 0, 0);
  ASSERT_EQ(Log(5, 1, u"unsealed"), S_OK);
  CloseLogbookForTest();
  r = Verify();
  EXPECT_EQ(r.hr, S_FALSE);
  EXPECT_EQ(r.report["outcome"], "unsealed") << r.report.dump();
  EXPECT_EQ(r.report["unsealed"], json::array({kx::Utf16ToUtf8(kDay3)}));
  EXPECT_NE(r.report["summary"].get<std::string>().find("unsealed: 1 logbook"), std::string::npos);
}

// Switching Seal off and on again is recorded in the chain (when, which
// account, which machine); the entries stored meanwhile, in a sealed
// logbook or a logbook of their own, are reported as that stretch, and the
// outcome is "paused", never intact. An unsealed entry outside a recorded
// stretch still breaks the chain.
TEST_P(SealVerify, SealingSwitchedOffAndOnIsAStretchTheChainRecords) {
  clock_.SetLocal(2026, 12, 12, 10, 0, 0);
  ASSERT_EQ(Log(5, 1, u"sealed 1"), S_OK);
  ASSERT_EQ(Log(5, 1, u"sealed 2"), S_OK);
  server_->settings.Seal = false;  // as a restart with the setting changed sees it
  ASSERT_EQ(Log(5, 1, u"unsealed 1"), S_OK);
  ASSERT_EQ(Log(5, 1, u"unsealed 2"), S_OK);
  clock_.SetLocal(2026, 12, 13, 10, 0, 0);
  ASSERT_EQ(Log(5, 1, u"unsealed, a logbook of its own"), S_OK);
  clock_.SetLocal(2026, 12, 14, 10, 0, 0);
  server_->settings.Seal = true;
  ASSERT_EQ(Log(5, 1, u"sealed again"), S_OK);
  CloseLogbookForTest();

  for (const std::string& key : {keyLine_, std::string()}) {
    SCOPED_TRACE(key.empty() ? "without the key" : "with the key");
    Result r = Verify(u"", &key);
    EXPECT_EQ(r.hr, S_FALSE);
    ASSERT_EQ(r.report["outcome"], "paused") << r.report.dump();
    ASSERT_EQ(r.report["pauses"].size(), 1u) << r.report.dump();
    const json& p = r.report["pauses"][0];
    EXPECT_EQ(p["off"]["user"], kx::Env::Default()->UserName());
    EXPECT_EQ(p["off"]["machine"], "station1");
    ASSERT_TRUE(p["on"].is_object()) << p.dump();
    EXPECT_EQ(p["logbook"], kx::Utf16ToUtf8(kDay1));
    EXPECT_EQ(p["unsealedEntries"], 2);
    EXPECT_EQ(p["unsealedLogbooks"], json::array({kx::Utf16ToUtf8(kDay2)}));
    EXPECT_EQ(r.report["unsealed"], json::array());
    EXPECT_NE(r.report["summary"].get<std::string>().find("paused: sealing was switched off 1 time"),
              std::string::npos)
        << r.report["summary"];
  }

  // Off again, and still off: a second stretch, open.
  server_->settings.Seal = false;
  ASSERT_EQ(Log(5, 1, u"unsealed 3"), S_OK);
  ASSERT_EQ(Log(5, 1, u"unsealed 4"), S_OK);
  CloseLogbookForTest();
  Result r = Verify();
  ASSERT_EQ(r.report["outcome"], "paused") << r.report.dump();
  ASSERT_EQ(r.report["pauses"].size(), 2u);
  EXPECT_TRUE(r.report["pauses"][1]["on"].is_null());
  EXPECT_EQ(r.report["pauses"][1]["unsealedEntries"], 2);
  EXPECT_EQ(r.report["pauses"][1]["logbook"], kx::Utf16ToUtf8(kDay3));

  // On again, then an entry added by hand after the stretch: no record
  // accounts for it.
  server_->settings.Seal = true;
  ASSERT_EQ(Log(5, 1, u"sealed after the second stretch"), S_OK);
  CloseLogbookForTest();
  ASSERT_EQ(Verify().report["outcome"], "paused");
  const std::u16string logbook = Table(u"Logbook", kDay3);
  Tamper(kDay3, {u"CREATE TEMP TABLE copied AS SELECT * FROM " + logbook + u" WHERE \"ID\" = 1",
                 u"UPDATE copied SET \"ID\" = 999, \"Text\" = 'never logged'",
                 u"INSERT INTO " + logbook + (Server() ? u" OVERRIDING SYSTEM VALUE" : u"") +
                     u" SELECT * FROM copied"});
  r = Verify();
  EXPECT_EQ(r.report["outcome"], "broken") << r.report.dump();
}

// A logbook file set aside (here a whole one, as a set-aside of a file that
// only seemed damaged leaves it): the report says what of it still reads
// back, whether its seals hold on their own, and whether it reaches the seal
// the chain goes on from. A set-aside file that reads back is listed among
// the logbooks, so its part is verified in the chain too.
TEST_P(SealVerify, WhatIsStillReadableOfASetAsideLogbookIsReported) {
  if (Server()) GTEST_SKIP() << "logbook files only";
  ThreeDays();
  CloseLogbookForTest();
  const fs::path logs = dir_ / "Logs";
  fs::rename(logs / "2026-12-14.KXL", logs / "2026-12-14xERROR.KXL");
  ASSERT_EQ(Log(5, 1, u"after the set-aside"), S_OK);
  CloseLogbookForTest();
  Result r = Verify();
  ASSERT_EQ(r.hr, S_OK) << r.report.dump();
  ASSERT_EQ(r.report["setAside"].size(), 1u) << r.report.dump();
  const json& a = r.report["setAside"][0];
  EXPECT_EQ(a["logbook"], "2026-12-14");
  EXPECT_EQ(a["file"], "2026-12-14xERROR.KXL");
  EXPECT_EQ(a["readable"], "readable");
  EXPECT_EQ(a["records"], 5);  // its logbook start and four entries
  EXPECT_EQ(a["seals"], "intact");
  EXPECT_EQ(a["reachesTheChainsLastSeal"], true);
  EXPECT_EQ(r.report["counts"]["entries"], 13);
  // An entry of it changed: both checks find it.
  Tamper(u"2026-12-14xERROR", {u"UPDATE Logbook SET Text = 'x' WHERE ID = 2"});
  r = Verify();
  EXPECT_EQ(r.hr, S_FALSE) << r.report.dump();
  EXPECT_EQ(r.report["break"]["logbook"], "2026-12-14xERROR") << r.report.dump();
  EXPECT_EQ(r.report["break"]["kind"], "changed");
}

// Each way of tampering is found, with its kind, its logbook and the entry
// (or the chain's record) where the chain breaks.
TEST_P(SealVerify, TamperingIsFoundAndNamed) {
  struct Case {
    const char* name;
    std::function<void()> tamper;
    std::set<std::string> kinds;
    std::u16string logbook;
    int64_t entryId;          // 0: none expected
    const char* recordKind;   // when no entry is named
    bool keepOpen = false;    // the server writes on after the tampering
  };
  auto sql = [this](const std::u16string& day, std::function<std::vector<std::u16string>()> f) {
    return [this, day, f] { Tamper(day, f()); };
  };
  const Case cases[] = {
      {"one column of one entry changed",
       sql(kDay2, [this] {
         return std::vector<std::u16string>{u"UPDATE " + Table(u"Logbook", kDay2) +
                                            u" SET \"User\" = 'mallory' WHERE \"ID\" = 2"};
       }),
       {"changed"}, kDay2, 2, nullptr},
      {"an entry deleted",
       sql(kDay2, [this] {
         return std::vector<std::u16string>{u"DELETE FROM " + Table(u"Logbook", kDay2) +
                                            u" WHERE \"ID\" = 2"};
       }),
       {"removed"}, kDay2, 3, nullptr},
      {"an entry and its seal deleted",
       sql(kDay2, [this] {
         return std::vector<std::u16string>{
             u"DELETE FROM " + Table(u"Logbook", kDay2) + u" WHERE \"ID\" = 2",
             u"DELETE FROM " + Table(u"Seals", kDay2) + u" WHERE \"EntryID\" = 2"};
       }),
       {"removed"}, kDay2, 3, nullptr},
      {"a row inserted",
       sql(kDay2, [this] {
         const std::u16string logbook = Table(u"Logbook", kDay2);
         return std::vector<std::u16string>{
             u"CREATE TEMP TABLE copied AS SELECT * FROM " + logbook + u" WHERE \"ID\" = 2",
             u"UPDATE copied SET \"ID\" = 99, \"Text\" = 'never logged'",
             u"INSERT INTO " + logbook + (Server() ? u" OVERRIDING SYSTEM VALUE" : u"") +
                 u" SELECT * FROM copied"};
       }),
       {"inserted"}, kDay2, 99, nullptr},
      {"two rows swapped (IDs exchanged)",
       sql(kDay2, [this] {
         const std::u16string logbook = Table(u"Logbook", kDay2);
         // A server's identity column takes a new value once it is no
         // longer GENERATED ALWAYS; whoever can alter the table can do that.
         const std::u16string unlock =
             Server() ? u"ALTER TABLE " + logbook + u" ALTER COLUMN \"ID\" SET GENERATED BY DEFAULT"
                      : u"SELECT 1";
         return std::vector<std::u16string>{
             unlock,
             u"UPDATE " + logbook + u" SET \"ID\" = -2 WHERE \"ID\" = 2",
             u"UPDATE " + logbook + u" SET \"ID\" = 2 WHERE \"ID\" = 3",
             u"UPDATE " + logbook + u" SET \"ID\" = 3 WHERE \"ID\" = -2"};
       }),
       {"changed", "reordered"}, kDay2, 2, nullptr},
      {"a historical logbook removed", [this] { RemoveLogbook(kDay2); },
       {"logbook missing"}, kDay3, 0, "logbook start"},
      {"the first logbook removed", [this] { RemoveLogbook(kDay1); },
       {"logbook missing"}, kDay2, 0, "logbook start"},
      {"the newest entries cut and written on",
       [this] {
         Tamper(kDay3, {u"DELETE FROM " + Table(u"Logbook", kDay3) + u" WHERE \"ID\" >= 3",
                          u"DELETE FROM " + Table(u"Seals", kDay3) + u" WHERE \"EntryID\" >= 3"});
         ASSERT_EQ(Log(5, 1, u"after the cut"), S_OK);
         ASSERT_EQ(Log(5, 1, u"after the cut"), S_OK);
         CloseLogbookForTest();
       },
       {"changed", "removed"}, kDay3, -1, nullptr, true},
      {"an old entry re-sealed with the current key",
       [this] { ResealWithCurrentKey(kDay1, 2); },
       {"re-sealed with a later key"}, kDay1, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (IsSkipped()) return;
    ThreeDays();
    if (!c.keepOpen) CloseLogbookForTest();
    c.tamper();
    if (HasFatalFailure()) return;
    const Result r = Verify();
    EXPECT_EQ(r.hr, S_FALSE) << r.report.dump();
    ASSERT_EQ(r.report["outcome"], "broken") << r.report.dump();
    const json& b = r.report["break"];
    EXPECT_TRUE(c.kinds.count(b.value("kind", ""))) << r.report.dump();
    EXPECT_EQ(b.value("logbook", ""), kx::Utf16ToUtf8(c.logbook)) << r.report.dump();
    if (c.entryId > 0) {
      EXPECT_EQ(b.value("entryId", int64_t{0}), c.entryId) << r.report.dump();
    } else if (c.entryId < 0) {
      EXPECT_TRUE(b.contains("entryId")) << r.report.dump();
    } else {
      EXPECT_EQ(b.value("recordKind", ""), c.recordKind) << r.report.dump();
    }
  }
}

// Notes and their versions are sealed where the chain ends when they are
// written (in the same transaction when that is their own store), and the
// note tables are checked against them: a changed, removed or forged note
// or version is found and named.
TEST_P(SealVerify, NotesAndTheirVersionsAreSealedAndTamperingIsFound) {
  LONG current = 0, old = 0, gone = 0;
  auto notes = [&] {
    ThreeDays();
    kx::BStr now(u""), day1(kDay1), first(u"first"), text(u"old one"), changed(u"changed text"),
        toGo(u"to go");
    ASSERT_EQ(server_->AddLogNote(0, now.get(), 1, 0, first.get(), &current), S_OK);
    ASSERT_EQ(server_->AddLogNote(0, day1.get(), 2, 0, text.get(), &old), S_OK);
    ASSERT_EQ(server_->ChangeLogNote(day1.get(), old, changed.get()), S_OK);
    ASSERT_EQ(server_->AddLogNote(0, day1.get(), 3, 0, toGo.get(), &gone), S_OK);
    ASSERT_EQ(server_->RemoveLogNote(day1.get(), gone), S_OK);
    CloseLogbookForTest();
  };
  notes();
  if (HasFatalFailure()) return;
  Result r = Verify();
  ASSERT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact") << r.report.dump();

  struct Case {
    const char* name;
    std::u16string day;
    std::function<std::u16string()> sql;
    const char* kind;
    const char* idKey;
    std::function<int64_t()> id;
  };
  const std::u16string forgedDate = Server() ? u"'2026-12-14 10:00:00'" : u"46370.5";
  const Case cases[] = {
      {"a note's text changed", kDay1,
       [&] {
         return u"UPDATE " + Table(u"Notes", kDay1) + u" SET \"Note\" = 'x' WHERE \"ID\" = " +
                kx::Utf8ToUtf16(std::to_string(old));
       },
       "changed", "noteId", [&] { return int64_t{old}; }},
      {"a version's old text changed", kDay1,
       [&] { return u"UPDATE " + Table(u"NoteHistory", kDay1) + u" SET \"OldNote\" = 'x'"; },
       "changed", "noteVersionId", [] { return int64_t{1}; }},
      {"a note deleted", kDay3,
       [&] {
         return u"DELETE FROM " + Table(u"Notes", kDay3) + u" WHERE \"ID\" = " +
                kx::Utf8ToUtf16(std::to_string(current));
       },
       "removed", "noteId", [&] { return int64_t{current}; }},
      {"a note forged", kDay3,
       [&] {
         return u"INSERT INTO " + Table(u"Notes", kDay3) +
                u" (\"ID\", \"ParentID\", \"Date\", \"User\", \"Note\") VALUES (7, 2, " +
                forgedDate + u", 'x', 'forged')";
       },
       "inserted", "noteId", [] { return int64_t{7}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (IsSkipped()) return;
    notes();
    if (HasFatalFailure()) return;
    Tamper(c.day, {c.sql()});
    if (HasFatalFailure()) return;
    r = Verify();
    EXPECT_EQ(r.hr, S_FALSE) << r.report.dump();
    ASSERT_EQ(r.report["outcome"], "broken") << r.report.dump();
    const json& b = r.report["break"];
    EXPECT_EQ(b.value("kind", ""), c.kind) << r.report.dump();
    EXPECT_EQ(b.value("logbook", ""), kx::Utf16ToUtf8(c.day)) << r.report.dump();
    EXPECT_EQ(b.value(c.idKey, int64_t{-1}), c.id()) << r.report.dump();
  }
}

// A progress sink that counts its calls and may cancel.
class CountingProgress final : public IKXLogVerifyProgress {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnVerifyProgress(int64_t done, int64_t total) override {
    ++calls;
    lastDone = done;
    lastTotal = total;
    return cancel ? E_ABORT : S_OK;
  }
  int calls = 0;
  int64_t lastDone = 0, lastTotal = 0;
  bool cancel = false;
};

TEST_P(SealVerify, ProgressReachesTheTotalAndCancels) {
  ThreeDays();
  CloseLogbookForTest();
  CountingProgress progress;
  Result r = Verify(u"", nullptr, &progress);
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_GE(progress.calls, 1);
  // Seals rows (7, 6 and 5) and entry rows (12).
  EXPECT_EQ(progress.lastDone, progress.lastTotal);
  EXPECT_EQ(progress.lastTotal, 2 + 4 + 1 + (1 + 4 + 1) + (1 + 4) + 12);
  CountingProgress cancel;
  cancel.cancel = true;
  r = Verify(u"", nullptr, &cancel);
  EXPECT_EQ(r.hr, E_ABORT);
}

// A writer killed while it logs: the chain verifies up to the last entry the
// store holds, its last epoch still open.
TEST_P(SealVerify, AWriterKilledWhileLoggingLeavesAChainThatVerifies) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0;; ++i) {
      if (Log(5, 1, u"before the kill") != S_OK) ::_exit(1);
    }
  }
  // Until the store holds some entries, then the kill.
  size_t stored = 0;
  for (int i = 0; i < 2000 && stored < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (LogbookExists(kDay1)) stored = Count(kDay1);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself";
  ASSERT_GE(stored, 50u);
  const Result r = Verify();
  EXPECT_EQ(r.hr, S_OK) << r.report.dump();
  EXPECT_EQ(r.report["outcome"], "intact");
  EXPECT_EQ(r.report["counts"]["entries"], static_cast<int64_t>(Count(kDay1)));
  EXPECT_EQ(r.report["openRecords"], static_cast<int64_t>(Count(kDay1)) + 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, SealVerify, testing::Values(Engine::kFile, Engine::kServer),
                         kxtest::EngineName);

// ------------------------------------------------ random byte changes

// What the seals cover of a logbook file, read with the engine directly, by
// column position (a renamed column changes no stored value): every entry
// column but HasNotes (the 10th; it follows the notes, which are sealed
// themselves), and the Seals rows' entry, record and seal. Position, Kind
// and Epoch only order and load the chain: a chain record's kind is its
// first byte, an entry's follows the entry table's layout. A text and a
// blob of the same bytes are one value. Empty when the engine cannot read
// the file.
std::string SealedContent(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {};
  }
  bool ok = true;
  auto dump = [&](const char* sql, const std::function<bool(sqlite3_stmt*, int)>& wanted) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
      ok = false;
      return;
    }
    int rc;
    char buf[40];
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (!wanted(st, i)) continue;
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: out += "N"; break;
          case SQLITE_INTEGER:
            out += "I" + std::to_string(sqlite3_column_int64(st, i));
            break;
          case SQLITE_FLOAT:
            std::snprintf(buf, sizeof buf, "F%.17g", sqlite3_column_double(st, i));
            out += buf;
            break;
          default: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
            // Text or blob: the same bytes are the same value to a reader
            // (and to the canonical form).
            out += "S";
            out += Hex(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i))));
          }
        }
        out += '|';
      }
      out += '\n';
    }
    if (rc != SQLITE_DONE) ok = false;
    sqlite3_finalize(st);
  };
  // The columns the verifier reads, by their place: a flipped byte in the
  // schema that adds a column of NULLs, or renames one, changes nothing that
  // is sealed. HasNotes (9) is not sealed; Position and Epoch are not
  // trusted by the verifier.
  dump("SELECT * FROM Logbook ORDER BY 1", [](sqlite3_stmt*, int i) { return i != 9 && i < 13; });
  dump("SELECT * FROM Seals ORDER BY 1", [](sqlite3_stmt*, int i) { return i == 2 || i == 4 || i == 5; });
  sqlite3_close(db);
  return ok ? out : std::string();
}

class SealVerifyBytes : public SealVerify {};

TEST_P(SealVerifyBytes, EveryChangeOfTheSealedContentIsFound) {
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(Log(5, 1, u"entry " + kx::Utf8ToUtf16(std::to_string(i))), S_OK);
  CloseLogbookForTest();
  const std::string path = (dir_ / "Logs" / (kx::Utf16ToUtf8(kDay1) + ".KXL")).string();
  std::string pristine;
  {
    std::ifstream in(path, std::ios::binary);
    pristine.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(fs::exists(path + "-wal"));
  const std::string content = SealedContent(path);
  ASSERT_FALSE(content.empty());
  ASSERT_EQ(Verify().hr, S_OK);

  // KX_SEED repeats a run.
  const char* fixed = std::getenv("KX_SEED");
  const uint64_t seed = fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  int changed = 0, unreadable = 0, same = 0, sameButFlagged = 0;
  for (int n = 0; n < 10000; ++n) {
    std::string bytes = pristine;
    const size_t at = random() % bytes.size();
    bytes[at] = static_cast<char>(bytes[at] ^ (1 + random() % 255));
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string now = SealedContent(path);
    // Through the server's own verification, with the search for a later
    // epoch's key kept short: the kind of a break is not asked here, only
    // that there is one.
    Result r;
    std::string text;
    SealVerifyRequest request;
    request.key = &verificationKey_;
    request.now = kxfmt::GetNowAsDate(true);
    request.laterKeySearch = 2;
    bool intact = false;
    const kx::Status verified = VerifySealChain(server_->seals(), request, &text, &intact);
    r.hr = !verified.ok() ? verified.ToHResult() : intact ? S_OK : S_FALSE;
    r.report = json::parse(text, nullptr, false);
    if (now == content) {
      ++same;
      if (r.hr != S_OK) ++sameButFlagged;
      continue;
    }
    if (now.empty()) {
      ++unreadable;
    } else {
      ++changed;
    }
    ASSERT_NE(r.hr, S_OK) << "byte " << at << " (case " << n
                          << ") changed the sealed content unnoticed: " << r.report.dump()
                          << "\nbefore:\n" << content << "after:\n" << now;
  }
  std::printf("random byte changes: %d changed the sealed content, %d made it unreadable, "
              "%d left it as it was (%d of these reported anyway); all %d that changed or hid "
              "it were reported\n",
              changed, unreadable, same, sameButFlagged, changed + unreadable);
}

INSTANTIATE_TEST_SUITE_P(Engines, SealVerifyBytes, testing::Values(Engine::kFile),
                         kxtest::EngineName);

}  // namespace
}  // namespace kxls
