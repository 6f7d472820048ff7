// The logbook's configuration at initialisation: every setting, path and
// kernel variable the server needs, read once while the Logbook lock is
// held.
#pragma once

#include <string>
#include <vector>

#include "config/setting_table.h"

#include "kx/types.h"

namespace kxls {

class KernelLink;
struct LogbookSettings;

// Tests: every setting the loads that follow read, in order, with the kind
// it was read as; null stops it. The loader and the table of known settings
// (config/setting_table.h) are held together by this.
struct SettingRead {
  std::string section, key;
  SettingKind kind;
  std::string absent;  // the default it was read with, as text
};
void ObserveSettingReads(std::vector<SettingRead>* out);

// Reads every setting into s from the project's configuration; when all
// could be read (*complete), derives the paths and names from them and
// registers the file-name parameters and the archive trigger with kernel.
// Returns false only when the configuration could not be opened at all.
// REQUIRES: LogbookLock() held.
bool ReadLogbookConfiguration(LogbookSettings& s, KernelLink& kernel, bool* complete);

}  // namespace kxls
