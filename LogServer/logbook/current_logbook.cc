#include "logbook/current_logbook.h"

#include <cassert>
#include <memory>
#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/catalogue_store.h"
#include "config/logbook_settings.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/create_db.h"
#include "logbook/damaged_logbook.h"
#include "logbook/database_session.h"
#include "logbook/entry_range.h"
#include "logbook/period_name.h"
#include "logbook/entry_sealer.h"
#include "logbook/size_control.h"
#include "store/schema.h"
#include "store/store.h"
#include "logbook/upgrade.h"
#include "format/filename_template.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "runtime/store_error_report.h"
#include "runtime/kernel_link.h"

namespace kxls {
namespace {

constexpr std::u16string_view kFileSuffix = u".KXL";
// How often a session kept open across entries looks whether its path
// still names its file.
constexpr int64_t kFileCheckMicros = 1000000;

std::u16string FilePath(const LogbookSettings& s, std::u16string_view name) {
  return s.LogPath + u"/" + std::u16string(name) + std::u16string(kFileSuffix);
}

}  // namespace

// A FileName template that expands to something that cannot name a logbook
// is reported once per such name; the logbook then takes the local time's
// name, as for an empty expansion.
void CurrentLogbook::ReportBadName(const std::u16string& name) {
  if (lastBadName_ == name) return;
  lastBadName_ = name;
  ReportText(5, "logbook name \"%s\" from the template \"%s\" is not a file name; using the time",
             kx::Utf16ToUtf8(name).c_str(), kx::Utf16ToUtf8(host_.settings().FileName).c_str());
}

namespace {

// Whether a kept session is one to the store of params and table.
bool ServesStore(const LogbookSession& session, const kxdb::StoreParams& params,
                 const std::u16string& table) {
  return session.databaseName == params.databaseName && session.tableName == table &&
         session.server == params.server && session.user == params.user;
}

}  // namespace

// Opens the session of the current store for inserting. A server store
// whose connection was kept from the last close is taken over when it still
// serves the same table.
kx::Status CurrentLogbook::OpenSession(const kxdb::StoreParams& params, const std::u16string& table,
                                       std::unique_ptr<LogbookSession>* out) {
  std::unique_ptr<LogbookSession>& parked = parked_;
  if (parked && parked->connection && !parked->connection->Broken() &&
      ServesStore(*parked, params, table) && SessionStoreIsAtPath(*parked)) {
    *out = std::move(parked);
    return kx::Status::OK();
  }
  parked.reset();
  auto session = std::make_unique<LogbookSession>();
  kx::Status st = OpenLogbookSession(params, table, /*forInsert=*/true, session.get());
  if (!st.ok()) return st;
  *out = std::move(session);
  return kx::Status::OK();
}

// After a store was opened: the bookkeeping of an opened logbook.
void CurrentLogbook::AfterOpen(bool created) {
  LogbookSettings& s = host_.settings();
  if (!s.UseSqlServer && s.MaxSizeKb > 0 && !created) {
    // The open logbook does not count as historical.
    sizeTotals_.sizeKb -= FileSizeKb(s.CurrentPath);
  }
  if (created && s.MaxFiles > 0) ++sizeTotals_.files;
  // Each embedded store numbers its own catalogue rows; the server's
  // Categories and Events are shared by every logbook of the database.
  const std::u16string dbIdStore = s.UseSqlServer ? s.SqlDatabaseName : s.CurrentPath;
  if (s.StorageWithNames && catalogueDbIdStore_ != dbIdStore) {
    host_.catalogue().ResetDbIds();
    catalogueDbIdStore_ = dbIdStore;
  }
  if (created && !s.StorageWithNames) {
    host_.catalogue().SyncByIds(nullptr, nullptr);
  } else if (s.StorageWithNames) {
    host_.catalogue().SyncByNames(/*quiet=*/false, nullptr, nullptr);
  }
}

namespace {

bool LacksCurrentColumns(const LogbookSession& session) {
  bool utcDate = false, machine = false;
  for (const std::u16string& c : session.insertColumns) {
    utcDate = utcDate || kx::EqualsIgnoreCase(c, u"UTCDate");
    machine = machine || kx::EqualsIgnoreCase(c, u"Machine");
  }
  return !utcDate || !machine;
}

}  // namespace

// A logbook that another process of the project began since this one last
// looked (kxlog log --new-file beside kxlogd, a page on trigger) is where
// this process's next entry goes too: two processes never write two
// current logbooks. A new logbook this process was asked for itself wins,
// and so does one whose store is gone. In a mode with periods the logbook
// was begun for the period of now (one clock for the processes of one
// machine), so this process does not page again.
void CurrentLogbook::FollowOtherProcesses(int64_t now) {
  LogbookSettings& s = host_.settings();
  if (s.LastFilePath.empty()) return;
  const std::u16string other = lastFileMarker_.TakeChange(s.LastFilePath);
  if (other.empty() || other == CurrentName()) return;
  const auto mode = static_cast<PageMode>(s.PageEvent);
  // A new logbook pending in mode Never without a name is no client's
  // request: the server found no logbook at start-up. The other process's
  // logbook is the one to go on in.
  const bool ownRequest = s.NewLogbookPending && !(mode == PageMode::kNever && s.PeriodKey.empty());
  if (ownRequest) return;
  const std::u16string path = s.UseSqlServer ? other : FilePath(s, other);
  if (!s.UseSqlServer && !kx::Env::Default()->FileExists(kx::Utf16ToUtf8(path))) return;
  if (session_) CloseLogbook();
  s.CurrentPath = path;
  s.NewLogbookPending = false;
  std::u16string period;
  if (mode == PageMode::kNever || mode == PageMode::kOnTrigger ||
      !PeriodName(s.PageEvent, s.PageEventInterval, other, now, &period)) {
    period = other;
  }
  s.PeriodKey = period;
}

// A session kept open across entries whose file another process set aside
// (renamed) or removed meanwhile would go on writing into that file: looked
// at once a second, and such a session is dropped without the bookkeeping
// of a close (its range is not the range of the file at its path now).
bool CurrentLogbook::SessionFileGone(int64_t now) {
  LogbookSession& session = *session_;
  if (host_.settings().UseSqlServer || session.batchDepth > 0 ||
      now - session.fileCheckedMicros < kFileCheckMicros) {
    return false;
  }
  session.fileCheckedMicros = now;
  if (SessionStoreIsAtPath(session)) return false;
  DiscardSession();
  return true;
}

CurrentLogbook::CurrentLogbook(LogbookHost& host) : host_(host) {}

CurrentLogbook::~CurrentLogbook() = default;

void CurrentLogbook::AssertLocked() const { assert(LogbookLock().HeldByThisThread()); }

void CurrentLogbook::DropParkedSession() {
  AssertLocked();
  parked_.reset();
}

std::u16string CurrentLogbook::CurrentName() const {
  const LogbookSettings& s = host_.settings();
  return s.UseSqlServer ? s.CurrentPath : LogbookNameOfPath(s.CurrentPath);
}

CurrentLogbook::Opening CurrentLogbook::OpenLogbook(kx::Status* failure) {
  kx::Status ignored;
  if (!failure) failure = &ignored;
  *failure = kx::Status::OK();
  AssertLocked();
  LogbookSettings& s = host_.settings();
  const int64_t now = kx::Env::Default()->NowMicros();
  FollowOtherProcesses(now);

  std::u16string period;
  if (!PeriodName(s.PageEvent, s.PageEventInterval, s.PeriodKey, now, &period)) {
    if (!pageEventReported_) {
      pageEventReported_ = true;
      ReportText(5, "PageEvent %d (interval %d s) names no period; no logbook is opened",
                 static_cast<int>(s.PageEvent), static_cast<int>(s.PageEventInterval));
    }
    return Opening::kNotOpened;
  }
  const auto mode = static_cast<PageMode>(s.PageEvent);
  if (mode != PageMode::kOnTrigger && mode != PageMode::kNever &&
      !kx::EqualsIgnoreCase(period, s.PeriodKey)) {
    s.NewLogbookPending = true;
  }

  std::u16string name = period;
  const bool pending = s.NewLogbookPending;
  if (pending) {
    s.PeriodKey = period;
    if (!s.FileName.empty()) {
      name = kxfmt::Expand_Filename(s.FileName, kWidthPath, host_.kernelLink(), s.UTC);
      if (!name.empty() && !IsValidLogbookName(name)) {
        ReportBadName(name);
        name.clear();
      }
    } else if (mode == PageMode::kInterval) {
      name = LocalTimeName(now);
    }
    s.CurrentPath = s.UseSqlServer ? name : (name.empty() ? u"" : FilePath(s, name));
  }
  if (s.CurrentPath.empty() || kx::EqualsIgnoreCase(s.CurrentPath, kFileSuffix) ||
      !IsValidLogbookName(s.UseSqlServer ? s.CurrentPath : CurrentName())) {
    name = LocalTimeName(now);
    s.CurrentPath = s.UseSqlServer ? name : FilePath(s, name);
  }
  if (!pending) name = CurrentName();

  if (session_) {
    if (!pending && !SessionFileGone(now)) return Opening::kOpened;
    if (pending) CloseLogbook();
  }

  const std::u16string table = s.UseSqlServer ? s.CurrentPath : std::u16string();
  const kxdb::StoreParams params = LogbookStoreParams(s);
  kx::Status result;
  bool opened = false, created = false;

  bool exists;
  if (s.UseSqlServer && parked_ &&
      ServesStore(*parked_, params, table)) {
    exists = true;  // the kept connection serves this table; OpenSession takes it
  } else if (s.UseSqlServer) {
    kxdb::StoreParams master = params;
    master.databaseName = std::u16string(kxdb::kServerStorePrefix);
    const kx::Status asked = kxdb::DatabaseExists(master, ServerDatabaseName(s), &exists);
    if (asked.IsIoError()) {  // the server cannot be asked
      if (error_ != LogbookError::kOpenFailed) {
        ReportStoreErrors(asked, s.DataServer, s.SqlDatabaseName);
      }
      *failure = asked;
      return Opening::kFailed;
    }
  } else {
    exists = kx::Env::Default()->FileExists(kx::Utf16ToUtf8(s.CurrentPath));
  }

  bool mayCreate = true;
  if (exists) {
    result = OpenSession(params, table, &session_);
    if (result.ok() && !s.UseSqlServer && LacksCurrentColumns(*session_)) {
      session_.reset();
      result = kx::Status::IoError("the logbook lacks columns that entries fill");
    }
    opened = result.ok();
    if (!opened && !s.UseSqlServer) {
      // An older file lacks columns that entries fill: give it them and try
      // once more. A damaged file refuses before anything is written to it.
      std::unique_ptr<kxdb::Connection> db;
      if (kxdb::OpenStore(params, false, &db).ok()) AddMissingEntryColumns(*db);
      db.reset();
      result = OpenSession(params, table, &session_);
      opened = result.ok();
      if (!opened) {
        // Damaged, or a database without a usable entry table even after
        // the upgrade: either blocks the whole period unless set aside.
        const bool damaged =
            kxdb::IsDamagedStoreError(result) || kxdb::IsUnusableStoreError(result);
        mayCreate = SetDamagedLogbookAside(name, damaged, result);
      }
    }
  }
  if (!opened && mayCreate) {
    // Another process may begin the same logbook at this moment: what it
    // made is kept.
    if (!CreateDB(s.UseSqlServer ? name : s.CurrentPath, false, false,
                  /*keepExisting=*/true)) {
      session_.reset();
      return Opening::kNotOpened;  // reported by CreateDB
    }
    result = OpenSession(params, table, &session_);
    opened = created = result.ok();
  }
  if (!opened) {
    session_.reset();
    *failure = result;
    return Opening::kFailed;
  }
  AfterOpen(created);
  if (pending) {
    host_.LogbookBegun(name);
    s.NewLogbookPending = false;
  }
  return Opening::kOpened;
}

void CurrentLogbook::DiscardSession() {
  AssertLocked();
  if (session_) CloseLogbookSession(*session_);
  session_.reset();
}

void CurrentLogbook::CloseLogbook() {
  AssertLocked();
  LogbookSettings& s = host_.settings();
  if (session_) {
    LogbookSession& session = *session_;
    // The index knows a file by its path, a server logbook by its name. Both
    // come from the session: when paging, CurrentPath names the next
    // logbook already.
    const std::u16string key = s.UseSqlServer ? session.tableName : session.databaseName;
    // The range is what the store holds, read at the close (MIN and MAX
    // over the Date index): other processes write into the same logbook,
    // back-dated entries included. A logbook whose range cannot be read is
    // not indexed. Server logbooks are the exception: their ranges are read
    // again together before anything trusts them (index_refresh.cc), so
    // their close, which without FastSave follows every entry, keeps the
    // range noted from the dates written instead of one round trip more.
    if (session.batchDepth == 0 && (!s.UseSqlServer || !session.rangeKnown) &&
        ReadSessionRange(session, &session.rangeFirst, &session.rangeLast).ok()) {
      session.rangeKnown = true;
    }
    const bool ranged = session.rangeKnown;
    const DATE from = session.rangeFirst, to = session.rangeLast;
    // A closed logbook is complete where readers look for it: a file holds
    // every entry in itself (its log emptied into it), a server table has
    // every entry committed. The connection itself is kept for the next
    // opening of the same store, which would otherwise cost a log-in or a
    // file open, schema read and statement preparation per entry.
    const bool keep = session.connection && !session.connection->Broken() &&
                      session.batchDepth == 0 && CheckpointStore(session, s.FlushFileBuffers).ok();
    if (keep) {
      NoteSessionFile(*session_);
      parked_ = std::move(session_);
    } else {
      CloseLogbookSession(*session_);
      if (!s.UseSqlServer && s.FlushFileBuffers) kx::Env::Default()->SyncFile(kx::Utf16ToUtf8(key));
    }
    host_.IndexClosedLogbook(key, ranged, from, to);
    if (s.MaxSizeKb > 0) {
      if (s.UseSqlServer) {
        sizeTotals_.sizeKb = ServerDatabaseSizeKb(parked_ ? parked_->connection.get() : nullptr);
      } else {
        sizeTotals_.sizeKb += FileSizeKb(key);
      }
    }
    session_.reset();
  }
  RunSizeControl();
}

void CurrentLogbook::ExitLogbook() {
  AssertLocked();
  ReportInfo(MSG_TERMINATING);
  host_.ReleaseTextServer();
  if (const LONG trigger = host_.kernelLink().triggerHandle(); trigger != -1) {
    host_.kernelLink().UnregisterVariable(trigger);
    host_.kernelLink().SetTriggerHandle(-1);
  }
  host_.sealer().Stop();
  CloseLogbook();
  parked_.reset();
  host_.ClearIndex();
  host_.catalogue().Clear();
  ReportInfo(MSG_TERMINATED);
}

void CurrentLogbook::WriteLastFileMarker() {
  AssertLocked();
  const LogbookSettings& s = host_.settings();
  if (s.LastFilePath.empty()) return;
  lastFileMarker_.Write(s.LastFilePath, CurrentName());
}

}  // namespace kxls
