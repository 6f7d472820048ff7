// The runtime's tables in the project database (an SQLite file
// "<project Path>/<project name>.KX7"):
//
//   TrtTexts(TextID INTEGER, Language INTEGER, TextKey TEXT, TextGroup INTEGER,
//            Text TEXT, PRIMARY KEY(TextID, Language))
//   TrtUsers(UserName TEXT PRIMARY KEY, FullName TEXT)
//   TrtClients(ClientID INTEGER PRIMARY KEY, UserName TEXT, Machine TEXT)
//   TrtVariables(Name TEXT PRIMARY KEY, Type INTEGER, Value TEXT, Traced INTEGER)
//
// Opening creates the missing tables (and, with TrtTexts, the default day
// and month names and time patterns) but never the file: a missing database
// is NotFound. A file that cannot be written is opened read-only and read as
// it is. Other tables of the file belong to other components and are not
// touched.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kx/status.h"
#include "kx/types.h"

struct sqlite3;

namespace kxrt {

struct TextRow {
  LONG id = 0;
  LONG language = 0;
  std::u16string key;  // without a leading "@"
  LONG group = 0;
  std::u16string text;
};

struct UserRow {
  std::u16string user;
  std::u16string fullName;
};

struct ClientRow {
  ULONG id = 0;
  std::u16string user;
  std::u16string machine;
};

struct VariableRow {
  std::u16string name;
  uint32_t type = 0;
  bool hasValue = false;  // Value not NULL
  std::u16string value;
  bool traced = false;
};

struct ProjectData {
  std::vector<TextRow> texts;
  std::vector<UserRow> users;
  std::vector<ClientRow> clients;
  std::vector<VariableRow> variables;
};

// The texts written into a new TrtTexts: day names (groups -106 full, -108
// abbreviated, keys "1".."7", "1" = Sunday), month names (-107 full, -109
// abbreviated, keys "1".."12") and the time patterns of group -114
// ("ShortTime", "LongTime", "UserDefinedTime"), each in 1031 and 1033.
std::vector<TextRow> DefaultTexts();

class ProjectDatabase {
 public:
  ~ProjectDatabase();
  ProjectDatabase(const ProjectDatabase&) = delete;
  ProjectDatabase& operator=(const ProjectDatabase&) = delete;

  static kx::Status Open(const std::string& path, std::unique_ptr<ProjectDatabase>* out);

  const std::string& path() const { return path_; }
  bool readOnly() const { return readOnly_; }

  kx::Status Load(ProjectData* out);
  kx::Status PutText(const TextRow& row);
  kx::Status PutUser(const UserRow& row);
  kx::Status DeleteUser(const std::u16string& user);

 private:
  ProjectDatabase(sqlite3* db, std::string path, bool readOnly)
      : db_(db), path_(std::move(path)), readOnly_(readOnly) {}
  kx::Status CreateTables();
  kx::Status Exec(const char* sql);

  std::mutex mu_;
  sqlite3* db_;
  std::string path_;
  bool readOnly_;
};

}  // namespace kxrt
