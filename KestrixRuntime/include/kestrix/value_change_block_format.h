// What the kernel's value-change block agrees on between its writer (the
// runtime's kernel) and its readers (the log server): which VARIANTs of a
// type-12 variable travel as themselves.
#pragma once

#include "kx/oleauto.h"

// The VARIANT types a block carries: those whose value lies in the VARIANT
// itself, and VT_BSTR with its text in the block. Any other is sent as text.
inline bool VariantCarriedInBlock(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: case VT_R4: case VT_R8:
    case VT_CY: case VT_DATE: case VT_BOOL: case VT_ERROR: case VT_DECIMAL: case VT_BSTR:
      return true;
    default:
      return false;
  }
}
