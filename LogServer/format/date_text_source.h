// Where the date formatter gets its texts: the runtime's text server, found
// afresh through a new controller each time (the log server keeps no
// reference to it), in the language the registry configures.
#pragma once

#include <string>
#include <string_view>

#include "kestrix/runtime.h"
#include "kx/com_ptr.h"

namespace kxfmt {

// "LCID" (32-bit) of HKEY_LOCAL_MACHINE "SOFTWARE\Brenvik GmbH\Kestrix\7.0";
// 1031 when missing or not a well-formed 32-bit value.
LCID ConfiguredLanguage();

// The text server of the controller's running-object table; null when there
// is no controller or no text server. Reports nothing.
kx::ComPtr<IKXTextServer> OpenTextServer();

// The text of key in group; empty unless the server answers S_OK with text.
std::u16string QueryGroupText(IKXTextServer* server, LCID language, std::u16string_view key,
                              LONG group);

}  // namespace kxfmt
