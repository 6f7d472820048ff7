// The current logbook: the one store that new entries go into. It is opened
// lazily before each write and paged out when the period changes or a new
// logbook was requested. The object owns the open session, the connection
// kept between entries, the size totals and the once-only error reports;
// it reaches the rest of the server only through its LogbookHost.
//
// Not thread-safe on its own: every method REQUIRES the Logbook lock
// (LogbookLock()), which serialises all logbook work of the process, unless
// it says otherwise; the methods that change its state assert that the
// calling thread holds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kx/com_ptr.h"
#include "kx/status.h"
#include "kx/types.h"
#include "logbook/last_file_marker.h"
#include "logbook/size_control.h"

struct IKXTextServer2;

namespace kxdb {
class Connection;
struct StoreParams;
}  // namespace kxdb
namespace kxls {

class Catalogue;
class EntrySealer;
class KernelLink;
struct EntryRow;
struct EntryValues;
struct LogbookSession;
struct LogbookSettings;

// What the current logbook needs of the rest of the server: the settings,
// the objects it writes through, and the file index, which is kept by the
// history layer above.
class LogbookHost {
 public:
  virtual LogbookSettings& settings() = 0;
  virtual KernelLink& kernelLink() = 0;
  virtual Catalogue& catalogue() = 0;
  virtual EntrySealer& sealer() = 0;
  // The text server for entry texts, with a reference of the caller's own;
  // null before initialisation and after the exit.
  virtual kx::ComPtr<IKXTextServer2> textServer() = 0;
  // Lets go of the text server: the server exits.
  virtual void ReleaseTextServer() = 0;
  // A closed logbook enters the index with its range, or leaves it when
  // its range could not be read; either is written to the index file.
  virtual void IndexClosedLogbook(std::u16string_view key, bool ranged, DATE from, DATE to) = 0;
  // A removed logbook leaves the index, which is written.
  virtual void UnindexLogbook(std::u16string_view key) = 0;
  virtual void ClearIndex() = 0;
  // The index keys of the indexed logbooks, in index order.
  virtual std::vector<std::u16string> IndexedKeys() = 0;
  // A new logbook was begun: the clients hear of it.
  virtual void LogbookBegun(const std::u16string& name) = 0;

 protected:
  ~LogbookHost() = default;
};

// The once-only error reporting of the current logbook: which failure was
// reported last, so that it is not reported again with every entry.
enum class LogbookError {
  kNone,
  kOpenFailed,  // it could not be opened or created (0xE073007F reported)
  kSaveFailed,  // an entry could not be saved (0xE0730073 reported)
};

class CurrentLogbook {
 public:
  explicit CurrentLogbook(LogbookHost& host);
  ~CurrentLogbook();
  CurrentLogbook(const CurrentLogbook&) = delete;
  CurrentLogbook& operator=(const CurrentLogbook&) = delete;

  // --- Opening and closing (current_logbook.cc) ----------------------------

  // What OpenLogbook did.
  enum class Opening {
    kOpened,
    // No logbook is open, and why was reported: PageEvent has no valid
    // value, or a store that had to be created could not be.
    kNotOpened,
    // *failure says why (the caller reports it): the server cannot be asked
    // whether the database exists (kIoError), or the last open's failure.
    kFailed,
  };
  // Makes sure the current logbook of the present period is open.
  Opening OpenLogbook(kx::Status* failure = nullptr);
  // Closes the current logbook (if one is open), enters it into the index
  // and runs size control.
  void CloseLogbook();
  // Ends the logbook work when the server exits.
  void ExitLogbook();
  // Drops the open session without closing it as a logbook (no index, no
  // size control): for a session whose connection broke.
  void DiscardSession();
  // The current logbook's name as clients see it: the file name without
  // directory and ".KXL", or the server table's name.
  std::u16string CurrentName() const;
  // Writes CurrentName() into the last-file marker LastFilePath (FF FE and the
  // name in UTF-16LE) when the marker is missing or holds another name.
  void WriteLastFileMarker();

  // The open session (null while closed) and the server store's connection
  // kept from the last close (null when none). The caller may use either
  // while it holds the lock, never keep it.
  LogbookSession* session() const { return session_.get(); }
  LogbookSession* parkedSession() const { return parked_.get(); }
  // Lets go of the kept connection (a store about to go away).
  void DropParkedSession();

  LogbookError error() const { return error_; }
  void SetError(LogbookError e) { error_ = e; }

  // --- Storing entries (entry_writer.cc) -----------------------------------

  // Stores the entry in the current logbook, which is open, by identifiers
  // (Save2Logbook1) or by names (Save2Logbook2). Returns the insert's result; a
  // failure is reported once until an insert works again, and with FastSave
  // closes the logbook (but after an integrity violation). A stored entry
  // is counted in "__LOG_ENTRIES" unless countLater is set, in which case
  // the caller counts it with CountStoredEntries.
  kx::Status Save2Logbook1(const EntryValues& entry, bool countLater = false);
  kx::Status Save2Logbook2(const EntryValues& entry, bool countLater = false);
  // Adds n stored entries to the entry counter and writes it to the kernel.
  void CountStoredEntries(uint32_t n);

  // --- Creating stores (create_db.cc) --------------------------------------

  // Creates the tables of one logbook in the layout the settings name
  // (StorageWithNames). store: the file path, or with UseSqlServer the
  // logbook's name inside SqlDatabaseName. noIdentity: the server's entry
  // table gets no counter (rows are copied in with their numbers).
  // plainTable: only the entry table, named `store` without the "Logbook#"
  // prefix. A file that exists is replaced, unless keepExisting: then a
  // logbook that another process made meanwhile (it began the same logbook
  // at the same moment) is kept and counts as made. False after a failure,
  // which is reported once per error state. Takes the Logbook lock itself.
  bool CreateDB(const std::u16string& store, bool noIdentity, bool plainTable,
                bool keepExisting = false);
  // How many store templates were built: each once for the object's life.
  size_t storeTemplatesBuilt() const { return storeTemplates_.size(); }

  // --- Damaged files (damaged_logbook.cc) ----------------------------------

  // Called when CurrentPath failed to open or to take an entry; damaged:
  // the failure's error records said the file is damaged
  // (IsDamagedStoreError) or has no usable entry table
  // (IsUnusableStoreError). A damaged file is moved with its side files to
  // the next free "<LogPath>/<name>xERROR[n].KXL" and true returned: the
  // path is free for a new logbook. It is never deleted, whatever
  // RenameDamagedFiles says: it may hold acknowledged entries. A file that
  // is only locked, read-only or unreadable is reported and left alone, and
  // so is one that could not be set aside; false then. The kept connection
  // is dropped first; `failure` is the open's or the insert's, whose records
  // the report shows. REQUIRES: the session closed.
  bool SetDamagedLogbookAside(const std::u16string& name, bool damaged, const kx::Status& failure);

  // --- Size control (size_control.cc) --------------------------------------

  // Removes the oldest historical logbooks while MaxFiles, then MaxSizeKb,
  // is exceeded, at most 10 of each per call.
  void RunSizeControl();
  // The size of the server database of the settings in units of 1000
  // bytes, asked on db when given (an open connection to it), else on a new
  // one.
  int32_t ServerDatabaseSizeKb(kxdb::Connection* db = nullptr);
  // The historical logbooks as counted anew (the index was refreshed).
  void SetSizeTotals(const SizeTotals& totals) { sizeTotals_ = totals; }
  const SizeTotals& sizeTotals() const { return sizeTotals_; }

 private:
  // current_logbook.cc
  void AssertLocked() const;
  void ReportBadName(const std::u16string& name);
  kx::Status OpenSession(const kxdb::StoreParams& params, const std::u16string& table,
                         std::unique_ptr<LogbookSession>* out);
  void AfterOpen(bool created);
  void FollowOtherProcesses(int64_t now);
  bool SessionFileGone(int64_t now);
  // entry_writer.cc
  kx::Status Save(const EntryValues& entry, bool names, bool countLater);
  kx::Status InsertRow(const EntryRow& row, bool names);
  kx::Status Insert(const EntryRow& row, bool names);
  // create_db.cc
  class ServerCreation;
  const std::string* StoreTemplate(int id);
  bool CreateFileStore(const std::u16string& path, bool plainTable, bool keepExisting);
  // size_control.cc
  bool RemoveOldestLogbook();

  LogbookHost& host_;
  std::unique_ptr<LogbookSession> session_;
  std::unique_ptr<LogbookSession> parked_;
  SizeTotals sizeTotals_;
  LogbookError error_ = LogbookError::kNone;
  LastFileMarker lastFileMarker_;     // LastFilePath as this process last saw it
  std::u16string catalogueDbIdStore_;  // the store whose row ids the catalogue holds
  std::u16string lastBadName_;         // the last template result refused as a name
  bool pageEventReported_ = false;     // an unusable PageEvent was reported
  // Logbook store templates by number, built on first use and kept for the
  // object's life.
  std::map<int, std::string> storeTemplates_;
};

}  // namespace kxls
