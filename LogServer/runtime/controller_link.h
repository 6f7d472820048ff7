// Calls on the runtime's controller. Each call creates a controller for
// itself, so the log server holds no reference to it between calls.
#pragma once

#include "kestrix/runtime.h"

namespace kxls {

// A new controller object, queried for riid; the failure when there is none.
HRESULT CreateController(REFIID riid, void** out);

// Publishes object under clsid in the controller's running-object table.
bool RegisterRunningObject(const CLSID& clsid, IUnknown* object);
bool RevokeRunningObject(const CLSID& clsid);
// Finds a published object; on success *object holds a reference the caller
// owns. A null CLSID or pointer fails without contacting the controller.
bool GetRunningObject(const CLSID& clsid, IUnknown** object);

}  // namespace kxls
