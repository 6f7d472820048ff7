// The process-wide table of published objects behind the controller's
// IKXRunningObjects. Each entry holds one reference.
#pragma once

#include "kx/com_ptr.h"
#include "kx/unknwn.h"

namespace kxrt {

// Replaces an existing entry (the old object is released).
HRESULT RegisterRunningObject(const CLSID& clsid, IUnknown* object);
// S_OK when an entry was removed, S_FALSE when there was none.
HRESULT RevokeRunningObject(const CLSID& clsid);
// S_OK with a new reference, or S_FALSE and null when absent.
HRESULT GetRunningObject(const CLSID& clsid, IUnknown** object);

}  // namespace kxrt
