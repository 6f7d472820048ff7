// GUIDs as text inside the project: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// upper-case when written, any case when read.
#pragma once

#include <string>
#include <string_view>

#include "kx/types.h"

namespace kx {

std::string GuidToString(const GUID& guid);
// Exactly the braced form; anything else returns false and leaves *guid alone.
bool ParseGuid(std::string_view text, GUID* guid);

}  // namespace kx
