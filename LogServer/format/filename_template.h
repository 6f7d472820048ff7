// Logbook names from the FileName template: "@<n><letter><spec>@" references
// to registered kernel variables and to the clock, "\\" for a literal
// character.
#pragma once

#include <string>

#include "kx/types.h"

namespace kxls {
class KernelLink;
}

namespace kxfmt {

inline constexpr size_t kMaxFileNameParameters = 50;

// Registers the ";"-separated kernel variables of paramNames with the
// kernel (notify 0) as parameters 1, 2, ...; the first that cannot be
// registered stops the list (reported); so does a name beyond the table's
// kMaxFileNameParameters entries.
void RegisterFileNameParameters(const std::u16string& paramNames, kxls::KernelLink& kernel);
// Forgets every parameter (tests, and a new initialisation).
void ClearFileNameParameters();
size_t FileNameParameterCount();

// Expands the template into at most size - 1 units; invalid references are
// reported and skipped.
std::u16string Expand_Filename(const std::u16string& tmpl, size_t size,
                               kxls::KernelLink& kernel, bool utc);

}  // namespace kxfmt
