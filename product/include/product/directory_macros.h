// The directory macros that may open a path ("<DATADIR>/Logs") and where each
// points on this system. docs/configuration.md lists the mapping.
#pragma once

#include <string>
#include <string_view>

namespace kxcfg {

// In table order: the order decides which macro an abbreviation names.
enum class DirectoryMacro {
  kWinDir,
  kWinSysDir,
  kProjectDir,
  kDataDir,
  kKestrixDir,
  kTempDir,
  kProgramFilesDir,
  kCommonFilesDir,
  kDesktopDir,
  kMyDocumentsDir,
  kCommonDocumentsDir,
  kApplicationDataDir,
  kLocalApplicationDataDir,
  kCommonApplicationDataDir,
};

// The first macro whose name begins with name, ignoring the case of a-z
// ("PROJ" is PROJECTDIR, "" is WINDIR); false when none does.
bool MatchDirectoryMacro(std::u16string_view name, DirectoryMacro* macro);

// True when a macro whose directory cannot be determined leaves the whole
// string as it was; false when it is replaced by nothing.
bool LeavesStringOnFailure(DirectoryMacro macro);

// The directory of a macro that does not depend on the project (every macro
// but PROJECTDIR and DATADIR); false, *dir empty, when it cannot be
// determined.
bool MachineDirectory(DirectoryMacro macro, std::u16string* dir);

}  // namespace kxcfg
