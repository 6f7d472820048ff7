// The product's registry keys: the current project, its values, the
// installation directory, and the project database path. All under
// HKEY_LOCAL_MACHINE. Strings are counted in UTF-16 code units like the
// registry's own buffers (260 including the terminator).
#pragma once

#include <cstdint>
#include <string>

#include "kx/registry.h"

namespace kxcfg {

inline constexpr size_t kPathCapacity = 260;  // units, terminator included

inline constexpr const char* kSystemKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Common\\System";
inline constexpr const char* kInstallKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0";

// A string value of the system key (plus "\\" + subkey when not empty). Key
// missing: *out unchanged, 0. Value unreadable (wrong type, odd length, no
// terminator): *out = def, its length. Read: the length the registry
// reports, terminator included. *out is cut to size - 1 units.
size_t ReadSystemValue(const std::u16string& subkey, const std::u16string& name,
                       const std::u16string& def, std::u16string* out,
                       size_t size = kPathCapacity);
// A 32-bit value of the system key; def when the key or value cannot be read.
uint32_t ReadSystemNumber(const std::u16string& subkey, const std::u16string& name,
                          uint32_t def);
// A value of the project: see the "NoRegistration" rule and the project keys.
size_t ReadProjectValue(const std::u16string& project, const std::u16string& name,
                        const std::u16string& def, std::u16string* out,
                        size_t size = kPathCapacity);
// The project name of an identifier ("Enterprise:703:" / "Standard:703:"
// prefixes removed, any case).
std::u16string ProjectNameOf(const std::u16string& project);
// "<Path>/<project name>.KX7"; false and *out empty without a Path.
bool GetProjectDatabasePath(const std::u16string& project, std::u16string* out);
// "Path" of the installation key; empty and 0 on failure.
size_t GetInstallDir(std::u16string* out, size_t size = kPathCapacity);

// A string value of any HKEY_LOCAL_MACHINE key, with the results of
// ReadSystemValue.
size_t ReadMachineString(const kx::reg::Registry& registry, const std::string& key,
                         const std::u16string& name, const std::u16string& def,
                         std::u16string* out, size_t size = kPathCapacity);
// The reads above on a given registry file; the others use the default one.
size_t ReadSystemValue(const kx::reg::Registry& registry, const std::u16string& subkey,
                       const std::u16string& name, const std::u16string& def,
                       std::u16string* out, size_t size = kPathCapacity);
bool GetProjectDatabasePath(const kx::reg::Registry& registry, const std::u16string& project,
                            std::u16string* out);

}  // namespace kxcfg
