// Logbook names from the FileName template: "@<n><letter><spec>@" references
// to registered kernel variables and to the clock, "\\" for a literal
// character.
#pragma once

#include <string>

#include "kx/types.h"

namespace kxls {
class CKXEInterface;
}

namespace kxfmt {

inline constexpr size_t kMaxFileNameParameters = 50;

// Registers the ";"-separated kernel variables of paramNames with the
// server's kernel (notify 0) as parameters 1, 2, ...; the first that cannot be
// registered stops the list (reported); so does a name beyond the table's
// kMaxFileNameParameters entries.
void RegisterFileNameParameters(const std::u16string& paramNames, kxls::CKXEInterface& server);
// Forgets every parameter (tests, and a new initialisation).
void ClearFileNameParameters();
size_t FileNameParameterCount();

// Expands the template into at most size - 1 units; invalid references are
// reported and skipped.
std::u16string Expand_Filename(const std::u16string& tmpl, size_t size,
                               kxls::CKXEInterface& server, bool utc);

}  // namespace kxfmt
