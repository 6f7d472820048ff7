// Directory macros at the start of a path ("<DATADIR>/Logs") and
// placeholders anywhere in a string ("<COMPUTERNAME>").
#pragma once

#include <string>

namespace kxcfg {

// Expands a directory macro that opens *s, then the placeholders. version and
// customer may be null (their placeholders then stay). size counts UTF-16
// units including the terminator.
void ExpandPathMacros(const std::u16string& project, const std::u16string* version,
                      const std::u16string* customer, std::u16string* s, size_t size = 260);

// Replaces every occurrence of token (upper case; matched ignoring the case
// of a-z) by value, keeping at most min(size, 260) - 1 units.
void ReplacePlaceholder(std::u16string* s, const std::u16string& token,
                        const std::u16string& value, size_t size = 260);

// The machine's host name, whole; callers cut it to their width.
std::u16string ComputerName();

}  // namespace kxcfg
