// The settings table of the project database:
//
//   TcfgSystem(Section TEXT NOT NULL COLLATE NOCASE,
//              Key     TEXT NOT NULL COLLATE NOCASE,
//              Value   TEXT,
//              PRIMARY KEY(Section, Key))
//
// Sections and keys compare without regard to ASCII case (the look-ups say
// COLLATE NOCASE themselves, so a table made elsewhere without the collation
// is read the same way). Values are text; their meaning is the reader's. All
// values are bound, never spliced into SQL.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kx/status.h"

struct sqlite3;

namespace kxrt {

struct ConfigRow {
  std::u16string section;
  std::u16string key;
  std::optional<std::u16string> value;  // nullopt: Value is NULL
};

class ConfigStore {
 public:
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Opens an existing database for reading. A missing file is NotFound and
  // is not created; a file without TcfgSystem (or that is no database) is
  // refused, since the settings table is what the caller asks for.
  static kx::Status OpenForReading(const std::string& path, std::unique_ptr<ConfigStore>* out);

  // Opens the database for writing and creates TcfgSystem when it is
  // missing. A missing file is created only when its directory exists.
  static kx::Status OpenForWriting(const std::string& path, std::unique_ptr<ConfigStore>* out);

  bool readOnly() const { return readOnly_; }
  const std::string& path() const { return path_; }

  // NotFound when there is no row for (section, key).
  kx::Status Read(const std::u16string& section, const std::u16string& key,
                  std::optional<std::u16string>* value);
  // Adds the row or replaces its value. Unsupported on a store opened for
  // reading.
  kx::Status Write(const std::u16string& section, const std::u16string& key,
                   const std::u16string& value);
  // Every row, ordered by section and key (without regard to case).
  kx::Status List(std::vector<ConfigRow>* rows);

 private:
  ConfigStore(sqlite3* db, std::string path, bool readOnly)
      : db_(db), path_(std::move(path)), readOnly_(readOnly) {}

  std::mutex mu_;  // one statement at a time on the connection
  sqlite3* db_;
  std::string path_;
  bool readOnly_;
};

}  // namespace kxrt
