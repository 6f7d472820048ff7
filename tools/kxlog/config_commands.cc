// kxlog config list|get|set: the active project's settings (the table
// TcfgSystem of its database), through the runtime's configuration access
// component as the log server reads them.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "kx/utf.h"
#include "project_config.h"

namespace kxlog {
namespace {

// A listing is easily pasted somewhere; the secret stays out of it (get
// still prints it when asked for by name).
bool IsSecret(const SettingRow& row) {
  return kx::EqualsIgnoreCase(row.key, "DataServerPassword") && row.value && !row.value->empty();
}

int List() {
  std::string error;
  auto config = ProjectConfig::Open(false, &error);
  if (!config) return Fail(error);
  std::vector<SettingRow> rows;
  HRESULT hr = config->List(&rows);
  if (FAILED(hr)) return Fail("cannot list the settings (" + HexResult(hr) + ")");
  std::printf("%-14s %-28s %s\n", "SECTION", "KEY", "VALUE");
  for (const SettingRow& row : rows) {
    std::string shown = IsSecret(row) ? "********" : row.value.value_or("");
    std::printf("%-14s %-28s %s\n", row.section.c_str(), row.key.c_str(), shown.c_str());
  }
  return 0;
}

int Get(const std::string& section, const std::string& key) {
  std::string error;
  auto config = ProjectConfig::Open(false, &error);
  if (!config) return Fail(error);
  std::string value;
  HRESULT hr = config->Read(section, key, &value);
  if (hr == S_FALSE) return Fail("no setting " + section + " " + key);
  if (hr != S_OK) return Fail("cannot read " + section + " " + key + " (" + HexResult(hr) + ")");
  std::cout << value << "\n";
  return 0;
}

int Set(const std::string& section, const std::string& key, const std::string& value) {
  std::string error;
  auto config = ProjectConfig::Open(true, &error);
  if (!config) return Fail(error);
  HRESULT hr = config->Write(section, key, value);
  if (hr != S_OK) return Fail("cannot write " + section + " " + key + " (" + HexResult(hr) + ")");
  return 0;
}

}  // namespace

void AddConfigCommands(CLI::App& app, Runner* runner) {
  CLI::App* config = app.add_subcommand("config", "settings of the active project (TcfgSystem)");
  config->require_subcommand(1);
  config->add_subcommand("list", "every setting with its section and value")
      ->callback([runner] { *runner = List; });

  auto section = std::make_shared<std::string>();
  auto key = std::make_shared<std::string>();
  auto value = std::make_shared<std::string>();
  CLI::App* get = config->add_subcommand("get", "print one setting as stored");
  get->add_option("SECTION", *section, "section, e.g. log_server")->required();
  get->add_option("KEY", *key, "key, e.g. LogPath")->required();
  get->callback([runner, section, key] {
    *runner = [section, key] { return Get(*section, *key); };
  });

  CLI::App* set = config->add_subcommand("set", "store a setting (booleans as -1 or 0)");
  set->add_option("SECTION", *section, "section")->required();
  set->add_option("KEY", *key, "key")->required();
  set->add_option("VALUE", *value, "value, stored as text")->required();
  set->callback([runner, section, key, value] {
    *runner = [section, key, value] { return Set(*section, *key, *value); };
  });
}

}  // namespace kxlog
