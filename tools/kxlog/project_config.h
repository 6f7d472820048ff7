// The active project's settings, reached through the runtime's configuration
// access component "Kestrix7.CfgAccess.1" as the log server reaches them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/runtime.h"
#include "kx/com_ptr.h"

namespace kxlog {

struct SettingRow {
  std::string section;
  std::string key;
  std::optional<std::string> value;  // nullopt: stored as NULL
};

class ProjectConfig {
 public:
  ~ProjectConfig();
  ProjectConfig(const ProjectConfig&) = delete;
  ProjectConfig& operator=(const ProjectConfig&) = delete;

  // Opens the active project's settings: for writing through
  // "<identifier>||w" (which creates the settings table, and the database in
  // an existing directory), else its database for reading. Null with *error
  // set when there is no active project or the component refuses.
  static std::unique_ptr<ProjectConfig> Open(bool writing, std::string* error);

  const std::string& identifier() const { return identifier_; }
  const std::string& databasePath() const { return databasePath_; }

  // S_OK and the stored text, or S_FALSE when the setting does not exist.
  HRESULT Read(const std::string& section, const std::string& key, std::string* value);
  // The stored text, or def when the setting cannot be read.
  std::string ReadOr(const std::string& section, const std::string& key, const std::string& def);
  // Whether the log server keeps its logbooks in a database server
  // (DataSystem 1) rather than in files.
  bool UsesServerStore();
  HRESULT Write(const std::string& section, const std::string& key, const std::string& value);
  HRESULT List(std::vector<SettingRow>* rows);

 private:
  ProjectConfig(kx::ComPtr<IKXConfigAccess> access, LONG handle, std::string identifier,
                std::string databasePath)
      : access_(std::move(access)),
        handle_(handle),
        identifier_(std::move(identifier)),
        databasePath_(std::move(databasePath)) {}

  kx::ComPtr<IKXConfigAccess> access_;
  LONG handle_;
  std::string identifier_;
  std::string databasePath_;
};

}  // namespace kxlog
