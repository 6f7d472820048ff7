// kxlog config list|get|set: the active project's settings (the table
// TcfgSystem of its database), through the runtime's configuration access
// component as the log server reads them.
#include <cstdio>
#include <iostream>

#include "commands.h"
#include "config/setting_table.h"
#include "kx/utf.h"
#include "project_config.h"

namespace kxlog {
namespace {

// A listing is easily pasted somewhere; the secret stays out of it (get
// still prints it when asked for by name).
bool IsSecret(const SettingRow& row) {
  return kx::EqualsIgnoreCase(row.key, "DataServerPassword") && row.value && !row.value->empty();
}

// What the server makes of a stored row: its kind, or that it reads none.
std::string KindOf(const SettingRow& row) {
  const kxls::KnownSetting* known = kxls::FindKnownSetting(row.section, row.key);
  return known ? kxls::SettingKindName(known->kind) : "not read by the server";
}

int List(bool known) {
  if (known) {
    // The settings the server reads: what a new project starts with, what
    // the server takes when a project has none, and what it accepts.
    std::printf("%-14s %-28s %-8s %-16s %-20s %s\n", "SECTION", "KEY", "KIND", "NEW PROJECT",
                "DEFAULT", "TAKES");
    for (const kxls::KnownSetting& k : kxls::KnownSettings()) {
      std::printf("%-14s %-28s %-8s %-16s %-20s %s\n", k.section, k.key,
                  kxls::SettingKindName(k.kind), k.storedByInit ? k.initial : "(not stored)",
                  *k.absent ? k.absent : "(empty)", kxls::SettingRangeText(k).c_str());
    }
    return 0;
  }
  std::string error;
  auto config = ProjectConfig::Open(false, &error);
  if (!config) return Fail(error);
  std::vector<SettingRow> rows;
  HRESULT hr = config->List(&rows);
  if (FAILED(hr)) return Fail("cannot list the settings (" + HexResult(hr) + ")");
  std::printf("%-14s %-28s %-28s %s\n", "SECTION", "KEY", "VALUE", "KIND");
  for (const SettingRow& row : rows) {
    std::string shown = IsSecret(row) ? "********" : row.value.value_or("");
    std::printf("%-14s %-28s %-28s %s\n", row.section.c_str(), row.key.c_str(), shown.c_str(),
                KindOf(row).c_str());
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

// The keys the server reads in `section`, or its sections when it reads
// none there: what an unknown name was likely meant to be.
std::string KnownNames(const std::string& section) {
  std::string keys, sections;
  for (const kxls::KnownSetting& k : kxls::KnownSettings()) {
    if (kx::EqualsIgnoreCase(k.section, section)) keys += std::string(keys.empty() ? "" : ", ") + k.key;
    if (sections.find(k.section) == std::string::npos) {
      sections += std::string(sections.empty() ? "" : ", ") + k.section;
    }
  }
  return keys.empty() ? "its sections are " + sections : "it reads " + section + " " + keys;
}

// A value the server cannot read as its kind would stop it reading every
// later setting, and a key it does not read does nothing: both are refused
// (the second unless forced), and what is stored is said.
int Set(const std::string& section, const std::string& key, const std::string& value, bool force) {
  const kxls::KnownSetting* known = kxls::FindKnownSetting(section, key);
  std::string stored = value, why;
  if (!known && !force) {
    return Fail("the server reads no setting " + section + " " + key + "; " + KnownNames(section) +
                " ('kxlog config list --known' lists them; --force stores it all the same)");
  }
  if (known && !kxls::NormalizeSettingValue(known->kind, value, &stored, &why)) {
    return Fail(std::string(known->section) + " " + known->key + " is " + why + ", not \"" + value +
                "\"");
  }
  // A value of the right kind that the server cannot act on (a page mode
  // it does not know opens no logbook at all; a text it would cut) is
  // refused as well, unless forced.
  if (known && !force && !kxls::CheckSettingValue(*known, value, &stored, &why)) {
    return Fail(std::string(known->section) + " " + known->key + " takes " + why + ", not \"" +
                value + "\" (--force stores it all the same)");
  }
  std::string error;
  auto config = ProjectConfig::Open(true, &error);
  if (!config) return Fail(error);
  // Stored under the server's own spelling of a known setting.
  const std::string s = known ? known->section : section, k = known ? known->key : key;
  HRESULT hr = config->Write(s, k, stored);
  if (hr != S_OK) return Fail("cannot write " + s + " " + k + " (" + HexResult(hr) + ")");
  const bool secret = kx::EqualsIgnoreCase(k, "DataServerPassword") && !stored.empty();
  std::cout << "stored " << s << " " << k << " = " << (secret ? "********" : stored)
            << (known ? "" : " (not read by the server)") << "\n";
  return 0;
}

}  // namespace

void AddConfigCommands(CLI::App& app, Runner* runner) {
  CLI::App* config = app.add_subcommand("config", "settings of the active project");
  config->require_subcommand(1);
  auto known = std::make_shared<bool>(false);
  CLI::App* list = config->add_subcommand("list", "every stored setting with its section, value and kind");
  list->add_flag("--known", *known,
                 "every setting the server reads, with a new project's value, the default and "
                 "what it takes");
  list->callback([runner, known] { *runner = [known] { return List(*known); }; });

  auto section = std::make_shared<std::string>();
  auto key = std::make_shared<std::string>();
  auto value = std::make_shared<std::string>();
  CLI::App* get = config->add_subcommand("get", "print one setting as stored");
  get->add_option("SECTION", *section, "section, e.g. log_server")->required();
  get->add_option("KEY", *key, "key, e.g. LogPath")->required();
  get->callback([runner, section, key] {
    *runner = [section, key] { return Get(*section, *key); };
  });

  auto force = std::make_shared<bool>(false);
  CLI::App* set = config->add_subcommand(
      "set", "store a setting, checked against what the server reads (on/off for yes/no settings)");
  set->add_option("SECTION", *section, "section")->required();
  set->add_option("KEY", *key, "key")->required();
  set->add_option("VALUE", *value, "value (a yes/no setting takes on/off, yes/no or true/false)")
      ->required();
  set->add_flag("--force", *force,
                "store a key the server does not read, or a value outside what it takes");
  set->callback([runner, section, key, value, force] {
    *runner = [section, key, value, force] { return Set(*section, *key, *value, *force); };
  });
}

}  // namespace kxlog
