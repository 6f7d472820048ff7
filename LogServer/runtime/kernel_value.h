// Kernel values (KXVALUE): their reading as a 32-bit integer, and owned
// copies of them for writes that outlive the caller's value.
#pragma once

#include <cstdint>

#include "kestrix/runtime.h"

namespace kxls {

// The value as a 32-bit integer: narrower integer types are sign- or
// zero-extended by their type code, a referenced VARIANT (12) is converted
// to VT_I4. False for every other type, and for a VARIANT that does not
// convert or is missing.
bool KernelValueToInt(const KXVALUE& value, int32_t* out);

// Makes *dst a copy of src that owns its data: the strings of types 265 and
// 266 and the VARIANT of type 12 are copied into memory of its own. False
// when memory is short; *dst then owns nothing.
bool CopyKernelValue(const KXVALUE& src, KXVALUE* dst);

// Frees what a copy made by CopyKernelValue owns and leaves an empty value.
void ClearKernelValue(KXVALUE* value);

}  // namespace kxls
