#include "product/path_expansion.h"

#include <algorithm>

#include "kx/env.h"
#include "kx/utf.h"
#include "product/directory_macros.h"
#include "product/project_registry.h"

namespace kxcfg {
namespace {

constexpr size_t kMaxUnits = 260;            // the callers' buffers, terminator included
constexpr const char16_t* kRuntimeVersion = u"7.3";


void ExpandPath(const std::u16string& project, const std::u16string* version,
                const std::u16string* customer, std::u16string* s, size_t size,
                bool inDataPath);

std::u16string ProjectDirectory(const std::u16string& project) {
  std::u16string dir;
  ReadProjectValue(project, u"Path", u"", &dir);
  return dir;
}

// The data directory may itself start with a macro ("<PROJECTDIR>/Data").
// A data path that names the data directory again would never end; there
// the inner macro falls back to the project directory, as an empty data path
// does.
std::u16string DataDirectory(const std::u16string& project, const std::u16string* version,
                             const std::u16string* customer, bool inDataPath) {
  if (inDataPath) return ProjectDirectory(project);
  std::u16string dir;
  ReadProjectValue(project, u"DataPath", u"", &dir);
  if (dir.empty()) return ProjectDirectory(project);
  ExpandPath(project, version, customer, &dir, kMaxUnits, true);
  return dir;
}

// Replaces a directory macro that opens *s, or leaves *s as it was.
void ExpandDirectoryMacro(const std::u16string& project, const std::u16string* version,
                          const std::u16string* customer, std::u16string* s, size_t size,
                          bool inDataPath) {
  if (s->empty() || (*s)[0] != u'<') return;
  size_t close = s->find(u'>');
  if (close == std::u16string::npos) return;
  DirectoryMacro macro;
  if (!MatchDirectoryMacro(std::u16string_view(*s).substr(1, close - 1), &macro)) return;

  std::u16string dir;
  switch (macro) {
    case DirectoryMacro::kProjectDir:
      dir = ProjectDirectory(project);
      break;
    case DirectoryMacro::kDataDir:
      dir = DataDirectory(project, version, customer, inDataPath);
      break;
    default:
      if (!MachineDirectory(macro, &dir) && LeavesStringOnFailure(macro)) return;
      break;
  }

  // One trailing separator goes, so that "<DIR>/x" does not double it; the
  // root keeps its only one.
  if (dir.size() > 1 && (dir.back() == u'/' || dir.back() == u'\\')) dir.pop_back();
  std::u16string tail = s->substr(close + 1);
  // Projects written on Windows say "<DATADIR>\Logs".
  if (!tail.empty() && tail[0] == u'\\') std::replace(tail.begin(), tail.end(), u'\\', u'/');
  if (dir.size() + tail.size() < size) *s = dir + tail;
}

void ExpandPath(const std::u16string& project, const std::u16string* version,
                const std::u16string* customer, std::u16string* s, size_t size,
                bool inDataPath) {
  ExpandDirectoryMacro(project, version, customer, s, size, inDataPath);
  ReplacePlaceholder(s, u"<COMPUTERNAME>", ComputerName(), size);
  ReplacePlaceholder(s, u"<PROJECTNAME>", ProjectNameOf(project), size);
  ReplacePlaceholder(s, u"<RUNTIMEVERSION>", kRuntimeVersion, size);
  if (version != nullptr) ReplacePlaceholder(s, u"<PROJECTVERSION>", *version, size);
  if (customer != nullptr) ReplacePlaceholder(s, u"<CUSTOMERNAME>", *customer, size);
}

}  // namespace

void ExpandPathMacros(const std::u16string& project, const std::u16string* version,
                      const std::u16string* customer, std::u16string* s, size_t size) {
  ExpandPath(project, version, customer, s, size, false);
}

void ReplacePlaceholder(std::u16string* s, const std::u16string& token,
                        const std::u16string& value, size_t size) {
  const size_t n = std::min(size, kMaxUnits);
  const size_t limit = n > 0 ? n - 1 : 0;
  if (token.empty()) return;
  const std::u16string text = s->substr(0, limit);
  std::u16string search = text;
  for (char16_t& c : search) c = kx::UpperAscii(c);

  size_t at = search.find(token);
  if (at == std::u16string::npos) return;
  std::u16string out;
  auto append = [&](std::u16string_view part) {
    out.append(part.substr(0, limit - out.size()));
  };
  size_t from = 0;
  for (; at != std::u16string::npos; at = search.find(token, from)) {
    append(std::u16string_view(text).substr(from, at - from));
    append(value);
    from = at + token.size();
  }
  append(std::u16string_view(text).substr(from));
  *s = std::move(out);
}

// The whole host name: each use cuts it to its own width (101 units in the
// settings, the buffer's room in a placeholder). A 15-unit cut would make
// machines whose names share their first 15 characters indistinguishable.
std::u16string ComputerName() { return kx::Utf8ToUtf16(kx::Env::Default()->HostName()); }

}  // namespace kxcfg
