// The one record of the logbook's settings and of the paths and names
// derived from them. Owned by the server object, written at initialisation
// (and LogPath by SetLogFilePath), read everywhere after, under the Logbook
// lock. Widths are UTF-16 units including the terminator; a longer value is
// cut to width - 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kxls {

// When a new current logbook is started (the values of "PageEvent").
enum class PageMode : int32_t {
  kDaily = 0,
  kWeekly = 1,
  kMonthly = 2,
  kYearly = 3,
  kOnTrigger = 4,
  kNever = 5,
  kInterval = 6,
};

// Buffer widths of the string settings.
inline constexpr size_t kWidthPath = 260;
inline constexpr size_t kWidthName = 102;
inline constexpr size_t kWidthFileName = 256;
inline constexpr size_t kWidthSqlDatabaseName = 100;

struct LogbookSettings {
  std::u16string ProjectDatabasePath;      // 260; also %1 of several messages
  std::u16string ComputerName;             // 102
  std::u16string LogPath;                  // 260; directory of the logbook files
  bool FastSave = false;                   // keep the current logbook open between entries
  bool FlushFileBuffers = false;           // committed entries survive power loss
  bool SaveUsers = true;                   // store user and machine with each entry
  int32_t PageEvent = static_cast<int32_t>(PageMode::kDaily);
  int32_t PageEventInterval = 0;           // seconds, for PageMode::kInterval
  std::u16string SystemUserText;           // 102; user written when none is known
  std::u16string FileName;                 // 256; template of the logbook name
  int32_t MaxFiles = 0;                    // historical logbooks kept, 0 = no limit
  int32_t MaxSizeKb = 0;                   // their total size in 1000 bytes, 0 = no limit
  bool RenameDamagedFiles = true;          // else a damaged logbook is deleted
  bool UseSqlServer = false;               // server store instead of logbook files
  std::u16string DataServer;               // 260; server instance, or the workgroup file
  std::u16string DataServerUsername;       // 102; empty = the system's own authentication
  // 102. Kept in memory only: never reported, traced or written anywhere.
  std::u16string DataServerPassword;
  std::u16string SqlDatabaseName = u"@SQL@Kestrix#Logs";  // 100
  int32_t HistoryLCID = 1031;              // language of resolved entry texts
  bool SingleStationUserTracking = true;   // a log-on's user is kept for later entries
  bool EncryptData = false;                // secured logbook files
  bool UTC = false;                        // time stamps and templates in UTC
  bool StorageWithNames = false;           // name-based layout
  bool StoreFullUserName = false;          // full user names from the user server
  // Every stored entry gets a seal in the logbook's Seals table (see
  // docs/sealing.md). Off unless the project turns it on.
  bool Seal = false;
  std::u16string SealKeyFile;              // 260; empty: "<project dir>/seal.key"
  std::u16string IndexFilePath;            // 260; "<data dir>/<project>_Logbook.KXY"
  std::u16string LastFilePath;             // 260; "<data dir>/<project>_LogbookLF.KXY"
  std::u16string CurrentPath;              // 260; current logbook file, or table suffix
  std::u16string PeriodKey;                // 260; period of the current logbook
  bool NewLogbookPending = false;          // the next opening starts a new logbook

  // Inputs kept from the loading for later steps.
  std::u16string ProjectIdentifier;        // "Standard:703:Plant1"
  std::u16string ProjectName;              // "Plant1"
  std::u16string ProjectDirectory;         // the project's "Path"
  std::u16string DataDirectory;            // "DataPath" expanded, else the project directory
  std::u16string TriggerName;              // 256; archive trigger variable
  std::u16string ParamNames;               // 256; kernel variables of FileName
  std::u16string Customer;                 // path expansion input
  std::u16string ProjectVersion;           // path expansion input
};

// The database part of SqlDatabaseName ("@SQL@<database>").
inline std::u16string ServerDatabaseName(const LogbookSettings& s) {
  constexpr size_t kPrefix = 5;  // "@SQL@"
  return s.SqlDatabaseName.size() > kPrefix ? s.SqlDatabaseName.substr(kPrefix) : std::u16string();
}

// Seconds a store connection may take, process-wide; 20 unless configured.
extern std::atomic<int32_t> ConnectionTimeoutSeconds;

// A directory path without trailing "/" (but "/" itself), so that every path
// and index key joined to it with one "/" is spelled one way.
inline std::u16string WithoutTrailingSlashes(std::u16string path) {
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
  return path;
}

// dir "/" name, without a second "/" where dir ends in one.
inline std::u16string JoinPath(const std::u16string& dir, const std::u16string& name) {
  if (dir.empty() || dir.back() == u'/') return dir + name;
  return dir + u"/" + name;
}

// Cuts s to width - 1 UTF-16 units.
inline std::u16string CutToWidth(std::u16string s, size_t width) {
  if (s.size() > width - 1) s.resize(width - 1);
  return s;
}

}  // namespace kxls
