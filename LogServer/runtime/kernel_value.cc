/*
 * Reads kernel values as 32-bit integers and makes and frees copies that own their data.
 * KernelValueToInt picks the union member by type code, so a narrow type reads only its own bits,
 * and converts a referenced VARIANT with VariantChangeType. CopyKernelValue starts from a
 * member-wise copy and then swaps the string or VARIANT pointer for one in task memory;
 * ClearKernelValue frees exactly those pointers, so it is meant only for values made by
 * CopyKernelValue.
 */
#include "runtime/kernel_value.h"

#include <cstring>

#include "kx/utf.h"

namespace kxls {

bool KernelValueToInt(const KXVALUE& value, int32_t* out) {
  switch (value.type) {
    case KXT_VARIANT_REF: {
      if (!value.pvar) return false;
      // A VT_I4 result holds no resource, so converted needs no VariantClear.
      VARIANT converted;
      VariantInit(&converted);
      if (FAILED(VariantChangeType(&converted, value.pvar, 0, VT_I4))) return false;
      *out = converted.lVal;
      return true;
    }
    // Each case reads the member of its width and ignores the bits above; the signed members
    // sign-extend and the unsigned ones zero-extend into int32_t.
    case KXT_INT8:
    case KXT_INT8_B:
      *out = value.i8;
      return true;
    case KXT_INT16:
      *out = value.i16;
      return true;
    case KXT_INT32:
    case KXT_INT32_B:
    case KXT_INT32_C:
      *out = value.i32;
      return true;
    case KXT_UINT16:
    case KXT_UINT16_B:
      *out = value.u16;
      return true;
    case KXT_UINT8:
      *out = value.u8;
      return true;
    default:
      // *out is left untouched for every type not listed, the string types included.
      return false;
  }
}

namespace {

// A copy of n bytes in task memory, or null.
void* CopyBytes(const void* p, size_t n) {
  void* copy = CoTaskMemAlloc(n);
  if (copy) std::memcpy(copy, p, n);
  return copy;
}

}  // namespace

bool CopyKernelValue(const KXVALUE& src, KXVALUE* dst) {
  *dst = src;
  bool copied = true;
  switch (src.type) {
    case KXT_STRING8:
      if (src.str8) {
        // Length plus one, so the terminator is copied too.
        dst->str8 = static_cast<const char*>(CopyBytes(src.str8, std::strlen(src.str8) + 1));
        copied = dst->str8 != nullptr;
      }
      break;
    case KXT_STRING16:
      if (src.str16) {
        dst->str16 = static_cast<const char16_t*>(
            CopyBytes(src.str16, (kx::Utf16Length(src.str16) + 1) * sizeof(char16_t)));
        copied = dst->str16 != nullptr;
      }
      break;
    case KXT_VARIANT_REF:
      if (src.pvar) {
        // The VARIANT is itself in task memory, so ClearKernelValue can free it with CoTaskMemFree
        // after VariantClear.
        auto* v = static_cast<VARIANT*>(CoTaskMemAlloc(sizeof(VARIANT)));
        if (v) {
          VariantInit(v);
          if (FAILED(VariantCopy(v, src.pvar))) {
            CoTaskMemFree(v);
            v = nullptr;
          }
        }
        dst->pvar = v;
        copied = v != nullptr;
      }
      break;
    default:
      break;
  }
  // On failure dst is emptied, so it never keeps src's borrowed pointer for ClearKernelValue to
  // free.
  if (!copied) *dst = KXVALUE{};
  return copied;
}

// CoTaskMemFree accepts null, so null strings and references clear without a check; the final
// reset makes a second clear harmless.
void ClearKernelValue(KXVALUE* value) {
  switch (value->type) {
    case KXT_STRING8:
      CoTaskMemFree(const_cast<char*>(value->str8));
      break;
    case KXT_STRING16:
      CoTaskMemFree(const_cast<char16_t*>(value->str16));
      break;
    case KXT_VARIANT_REF:
      if (value->pvar) VariantClear(value->pvar);
      CoTaskMemFree(value->pvar);
      break;
    default:
      break;
  }
  *value = KXVALUE{};
}

}  // namespace kxls
