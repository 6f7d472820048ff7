/*
 * Maps the directory macro names that may open a path to DirectoryMacro values and resolves the
 * machine-wide ones to directories on this system. MatchDirectoryMacro walks kMacros in order and
 * takes the first row whose name starts with the given text, so table order settles abbreviations;
 * LeavesStringOnFailure reads the same table. For each macro, MachineDirectory chooses one of
 * several sources: an override environment variable with a fixed fallback, an XDG base or user
 * directory, a string of the Windows version key, or the installation directory from the registry.
 * PROJECTDIR and DATADIR depend on the project, so they report false here and the caller resolves
 * them.
 */
#include "product/directory_macros.h"

#include <sstream>

#include "kx/env.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "product/project_registry.h"

namespace kxcfg {
namespace {

// One row of kMacros: the upper-case name that input is compared against, the macro it selects,
// and whether an undetermined directory leaves the caller's string unexpanded.
struct MacroEntry {
  std::u16string_view name;
  DirectoryMacro macro;
  bool leavesString;
};

// The first group stands for directories every machine has (an unknown one
// just drops the macro); the shell folders of the second group may be
// missing, and then the path is better left visibly unexpanded.
constexpr MacroEntry kMacros[] = {
    {u"WINDIR", DirectoryMacro::kWinDir, false},
    {u"WINSYSDIR", DirectoryMacro::kWinSysDir, false},
    {u"PROJECTDIR", DirectoryMacro::kProjectDir, false},
    {u"DATADIR", DirectoryMacro::kDataDir, false},
    {u"KESTRIXDIR", DirectoryMacro::kKestrixDir, false},
    {u"TEMPDIR", DirectoryMacro::kTempDir, false},
    {u"PROGRAMFILESDIR", DirectoryMacro::kProgramFilesDir, true},
    {u"COMMONFILESDIR", DirectoryMacro::kCommonFilesDir, true},
    {u"DESKTOPDIR", DirectoryMacro::kDesktopDir, true},
    {u"MYDOCUMENTSDIR", DirectoryMacro::kMyDocumentsDir, true},
    {u"COMMONDOCUMENTSDIR", DirectoryMacro::kCommonDocumentsDir, true},
    {u"APPLICATIONDATADIR", DirectoryMacro::kApplicationDataDir, true},
    {u"LOCALAPPLICATIONDATADIR", DirectoryMacro::kLocalApplicationDataDir, true},
    {u"COMMONAPPLICATIONDATADIR", DirectoryMacro::kCommonApplicationDataDir, true},
};

constexpr const char* kWindowsVersionKey = "Software\\Microsoft\\Windows\\CurrentVersion";


// Every variable lookup goes through kx::Env::Default(), so an Env installed in its place, such as
// the tests' FakeEnv, decides all values seen here.
std::string Env(const char* name) { return kx::Env::Default()->GetEnvVar(name); }

// Converts a UTF-8 path into *dir and always reports success, so it closes a chain of ||
// alternatives; callers decide beforehand whether the path is usable.
bool Found(const std::string& path, std::u16string* dir) {
  *dir = kx::Utf8ToUtf16(path);
  return true;
}

// An override variable, else a fixed directory.
bool EnvOr(const char* name, const char* fallback, std::u16string* dir) {
  // An empty value counts as unset: KX_WINDIR set to "" gives /etc.
  std::string v = Env(name);
  return Found(v.empty() ? fallback : v, dir);
}

// XDG base directory: the variable when it holds an absolute path (the XDG
// rules ignore relative ones), else below the home directory.
bool XdgBase(const char* name, const char* underHome, std::u16string* dir) {
  std::string v = Env(name);
  // Only a value starting with '/' counts; XDG_DATA_HOME=rel falls through to $HOME/.local/share.
  if (!v.empty() && v[0] == '/') return Found(v, dir);
  std::string home = Env("HOME");
  // Without HOME no directory can be formed; false lets a leavesString macro keep its text.
  if (home.empty()) return false;
  return Found(home + "/" + underHome, dir);
}

// XDG user directory: the variable, else its line in user-dirs.dirs
// (NAME="$HOME/..." or NAME="/..."), else ~/<fallback>.
bool XdgUserDir(const char* name, const char* fallback, std::u16string* dir) {
  std::string v = Env(name);
  if (!v.empty() && v[0] == '/') return Found(v, dir);
  std::string home = Env("HOME");
  std::string config = Env("XDG_CONFIG_HOME");
  // user-dirs.dirs is looked up under an absolute XDG_CONFIG_HOME, else under ~/.config, else not
  // at all.
  if (config.empty() || config[0] != '/') config = home.empty() ? "" : home + "/.config";
  std::string text;
  if (!config.empty() && kx::Env::Default()->ReadFile(config + "/user-dirs.dirs", &text).ok()) {
    std::istringstream in(text);
    // The name must be followed directly by =" after leading blanks, so a longer variable with the
    // same start is not taken.
    const std::string prefix = std::string(name) + "=\"";
    for (std::string line; std::getline(in, line);) {
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
      size_t end = line.find('"', start + prefix.size());
      if (end == std::string::npos) continue;
      std::string value = line.substr(start + prefix.size(), end - start - prefix.size());
      // $HOME counts only as a whole word: "$HOME/Schreibtisch" with HOME=/home/op gives
      // /home/op/Schreibtisch, while "$HOMEX" does not start with '/' either and the loop moves
      // on.
      if (value.rfind("$HOME", 0) == 0 && !home.empty() &&
          (value.size() == 5 || value[5] == '/')) {
        return Found(home + value.substr(5), dir);
      }
      if (!value.empty() && value[0] == '/') return Found(value, dir);
    }
  }
  // No variable and no usable line: ~/<fallback>, e.g. /home/op/Desktop; false without HOME.
  if (home.empty()) return false;
  return Found(home + "/" + fallback, dir);
}

// A non-empty string of the Windows version key, which installations that
// share a registry with Windows-era tools may carry.
bool WindowsFolder(const char* name, std::u16string* dir) {
  std::u16string v;
  // With an empty default, a missing key, missing value or unreadable value all leave v empty,
  // which is rejected below.
  ReadMachineString(kx::reg::Registry(), kWindowsVersionKey, kx::Utf8ToUtf16(name), u"", &v);
  if (v.empty()) return false;
  *dir = std::move(v);
  return true;
}

}  // namespace

// Only the input is upper-cased, since the table names already are; an input longer than a name
// cannot match it, and "COMMON" selects COMMONFILESDIR because that row comes first.
bool MatchDirectoryMacro(std::u16string_view name, DirectoryMacro* macro) {
  for (const MacroEntry& e : kMacros) {
    if (name.size() > e.name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = kx::UpperAscii(name[i]) == e.name[i];
    if (same) {
      *macro = e.macro;
      return true;
    }
  }
  return false;
}

// Linear search over the same table; false when no row matches.
bool LeavesStringOnFailure(DirectoryMacro macro) {
  for (const MacroEntry& e : kMacros) {
    if (e.macro == macro) return e.leavesString;
  }
  return false;
}

// Cleared first, and no failing branch below writes to *dir, so every false return leaves it
// empty.
bool MachineDirectory(DirectoryMacro macro, std::u16string* dir) {
  dir->clear();
  switch (macro) {
    case DirectoryMacro::kWinDir:
      return EnvOr("KX_WINDIR", "/etc", dir);
    case DirectoryMacro::kWinSysDir:
      return EnvOr("KX_WINSYSDIR", "/usr/lib", dir);
    case DirectoryMacro::kKestrixDir:
      // GetInstallDir gives 0 when nothing was read or Path is missing, and an empty stored Path
      // fails too, so KESTRIXDIR is then replaced by nothing.
      return GetInstallDir(dir) != 0 && !dir->empty();
    case DirectoryMacro::kTempDir:
      return EnvOr("TMPDIR", "/tmp", dir);
    case DirectoryMacro::kProgramFilesDir:
      return WindowsFolder("ProgramFilesDir", dir) || Found("/opt", dir);
    case DirectoryMacro::kCommonFilesDir:
      // The (x86) value is tried first, so a registry carrying both values yields the (x86) one.
      return WindowsFolder("CommonFilesDir (x86)", dir) || WindowsFolder("CommonFilesDir", dir) ||
             Found("/usr/share", dir);
    case DirectoryMacro::kDesktopDir:
      return XdgUserDir("XDG_DESKTOP_DIR", "Desktop", dir);
    case DirectoryMacro::kMyDocumentsDir:
      return XdgUserDir("XDG_DOCUMENTS_DIR", "Documents", dir);
    case DirectoryMacro::kCommonDocumentsDir:
      return EnvOr("KX_COMMON_DOCUMENTS_DIR", "/srv", dir);
    case DirectoryMacro::kApplicationDataDir:
      return XdgBase("XDG_CONFIG_HOME", ".config", dir);
    case DirectoryMacro::kLocalApplicationDataDir:
      return XdgBase("XDG_DATA_HOME", ".local/share", dir);
    case DirectoryMacro::kCommonApplicationDataDir:
      return EnvOr("KX_COMMON_APPDATA_DIR", "/var/lib", dir);
    // These two depend on the project and are resolved by the path expansion code.
    case DirectoryMacro::kProjectDir:
    case DirectoryMacro::kDataDir:
      break;
  }
  return false;
}

}  // namespace kxcfg
