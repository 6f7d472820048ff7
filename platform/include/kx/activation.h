// Activation helpers for C++ callers inside the project.
#pragma once

#include "kx/oleauto.h"

namespace kx {

// CLSIDFromProgID, then CoCreateInstance with CLSCTX_ALL and no outer object.
HRESULT CreateInstanceByProgId(const char16_t* progId, REFIID riid, void** ppv);

}  // namespace kx
