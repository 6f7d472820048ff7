// Kernel value types: how each type code is stored, and the conversions
// between kernel values (KXVALUE), the stored form and VARIANTs.
//
// Type codes and their storage:
//   12        any VARIANT (the kernel value points at it)
//   265       8-bit string (UTF-8 here), 266 UTF-16 string
//   295       float32          296, 297  float64
//   305, 306  int8             307       int16
//   310       int32            311       int64
//   356, 371  uint16           370       uint8
//   357, 374  32-bit word: accepts int32 and uint32 values and keeps the
//             bits (one reader takes them signed, another unsigned)
//   375       uint64
// Any other code is refused with DISP_E_BADVARTYPE.
#pragma once

#include <string>

#include "kestrix/runtime.h"

namespace kxrt {

enum : uint32_t {
  KXT_FLOAT32 = 295,
  KXT_FLOAT64 = 296,
  KXT_FLOAT64_B = 297,
  KXT_INT64 = 311,
  KXT_UINT64 = 375,
};

// An owned VARIANT.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant& o) : Variant() { VariantCopy(&v_, &o.v_); }
  Variant& operator=(const Variant& o) {
    if (this != &o) VariantCopy(&v_, &o.v_);
    return *this;
  }
  ~Variant() { VariantClear(&v_); }

  VARIANT* get() { return &v_; }
  const VARIANT& ref() const { return v_; }

 private:
  VARIANT v_;
};

// The VARIANT type a variable of this kernel type is stored as; false for an
// unsupported code. Type 12 gives VT_EMPTY (anything goes).
bool StorageVt(uint32_t type, VARTYPE* vt);
bool IsStringType(uint32_t type);

// A kernel value as a VARIANT. For string types the text comes from text
// when it is not null, else from the value's pointer.
HRESULT KxValueToVariant(const KXVALUE& in, BSTR text, Variant* out);

// in converted to the storage of type: DISP_E_OVERFLOW when the number does
// not fit, DISP_E_TYPEMISMATCH when it is no number at all.
HRESULT ConvertToStorage(uint32_t type, const VARIANT& in, Variant* out);

// The stored value as a kernel value. String types leave the pointer null
// and give the text in *text (a new BSTR). Type 12 points at a copy owned by
// the calling thread, valid until that thread's next read of a type-12 value.
void StorageToKxValue(uint32_t type, const VARIANT& stored, KXVALUE* out, BSTR* text);

// Readable form of a VARIANT for trace lines.
std::u16string VariantText(const VARIANT& v);

}  // namespace kxrt
