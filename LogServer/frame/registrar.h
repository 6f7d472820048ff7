// The component registrar: runs a registrar script (the module's resource
// REGISTRY 101) against the registry, registering or unregistering.
//
// Script language: a hive name ("HKCR", "HKLM", "HKCU" or the long forms)
// followed by a block. A block holds entries; an entry is
//   [NoRemove|ForceRemove|Delete] [val] name [= type 'value'] [{ block }]
// where name is a bare word or a quoted string, type is s (string),
// e (expandable string) or d (number), and a quote inside a quoted string is
// written twice. "{" opens a block only when a blank follows it, so GUID
// texts such as {355C02D7-...} are bare words. %NAME% is replaced by the
// value given for NAME before parsing; "%%" stands for one percent sign.
//
// Registering creates each key and sets its values; ForceRemove deletes the
// key with everything under it first; Delete removes the key. Unregistering
// removes each key with everything under it, except NoRemove keys, whose
// entries are unregistered one by one while the key itself stays.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kx/registry.h"

namespace kxls {

using Replacements = std::vector<std::pair<std::string, std::string>>;

kx::Status RunRegistrarScript(const std::string& script, const Replacements& replacements,
                              bool registering, kx::reg::Tree* tree);

}  // namespace kxls
