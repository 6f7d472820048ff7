/*
 * Maps kernel type codes to VARIANT storage types and converts values between kernel values,
 * stored form and text. A write takes a KXVALUE (plus optional text) through KxValueToVariant into
 * a VARIANT. ConvertToStorage then coerces that VARIANT to the variable's storage type with
 * VariantChangeType. Reads go back through StorageToKxValue, and VariantText renders any VARIANT
 * for trace lines.
 */
#include "kernel_types.h"

#include <cstring>

#include "kx/utf.h"

namespace kxrt {

// Several codes share one storage type: both float64 codes store as VT_R8, and both 32-bit word
// codes store as VT_UI4.
bool StorageVt(uint32_t type, VARTYPE* vt) {
  switch (type) {
    case KXT_VARIANT_REF: *vt = VT_EMPTY; return true;
    case KXT_STRING8: case KXT_STRING16: *vt = VT_BSTR; return true;
    case KXT_FLOAT32: *vt = VT_R4; return true;
    case KXT_FLOAT64: case KXT_FLOAT64_B: *vt = VT_R8; return true;
    case KXT_INT8: case KXT_INT8_B: *vt = VT_I1; return true;
    case KXT_INT16: *vt = VT_I2; return true;
    case KXT_INT32: *vt = VT_I4; return true;
    case KXT_INT64: *vt = VT_I8; return true;
    case KXT_UINT8: *vt = VT_UI1; return true;
    case KXT_UINT16: case KXT_UINT16_B: *vt = VT_UI2; return true;
    case KXT_INT32_B: case KXT_INT32_C: *vt = VT_UI4; return true;
    case KXT_UINT64: *vt = VT_UI8; return true;
    default: return false;
  }
}

bool IsStringType(uint32_t type) { return type == KXT_STRING8 || type == KXT_STRING16; }

HRESULT KxValueToVariant(const KXVALUE& in, BSTR text, Variant* out) {
  VARIANT* v = out->get();
  // The output is cleared first so any BSTR or copy it already held is freed before being
  // overwritten.
  VariantClear(v);
  switch (in.type) {
    case KXT_STRING8:
    case KXT_STRING16: {
      std::u16string s;
      // The text wins over the pointer. With no text and a null pointer, s stays empty and the
      // result is a zero-length BSTR.
      if (text) {
        s.assign(text, SysStringLen(text));
      } else if (in.type == KXT_STRING8 && in.str8) {
        s = kx::Utf8ToUtf16(in.str8);
      } else if (in.type == KXT_STRING16 && in.str16) {
        s = kx::AsView(in.str16);
      }
      v->bstrVal = SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()));
      if (!v->bstrVal) return E_OUTOFMEMORY;
      v->vt = VT_BSTR;
      return S_OK;
    }
    case KXT_VARIANT_REF:
      // A null pvar leaves the output VT_EMPTY from the clear above.
      return in.pvar ? VariantCopy(v, in.pvar) : S_OK;
    default:
      break;
  }
  VARTYPE vt;
  // Unknown codes such as 4711 stop here, before any union member is read.
  if (!StorageVt(in.type, &vt)) return DISP_E_BADVARTYPE;
  v->vt = vt;
  switch (vt) {
    case VT_R4: v->fltVal = in.f32; break;
    case VT_R8: v->dblVal = in.f64; break;
    case VT_I1: v->cVal = in.i8; break;
    case VT_I2: v->iVal = in.i16; break;
    case VT_I4: v->lVal = in.i32; break;
    case VT_I8: v->llVal = in.i64; break;
    case VT_UI1: v->bVal = in.u8; break;
    case VT_UI2: v->uiVal = in.u16; break;
    case VT_UI4: v->ulVal = in.u32; break;
    case VT_UI8: v->ullVal = in.u64; break;
    default: v->vt = VT_EMPTY; return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

HRESULT ConvertToStorage(uint32_t type, const VARIANT& in, Variant* out) {
  VARTYPE vt;
  if (!StorageVt(type, &vt)) return DISP_E_BADVARTYPE;
  // Type 12 keeps the incoming VARIANT unchanged, whatever its vt.
  if (type == KXT_VARIANT_REF) return VariantCopy(out->get(), &in);
  HRESULT hr = VariantChangeType(out->get(), &in, 0, vt);
  // Example: int32 -1 to VT_UI4 overflows, and the retry as VT_I4 stores the bits 0xFFFFFFFF,
  // relabelled VT_UI4 so they read as 4294967295. int64 4294967296 overflows the retry too, so
  // DISP_E_OVERFLOW is returned.
  if (hr == DISP_E_OVERFLOW && vt == VT_UI4) {
    // A 32-bit word also takes negative 32-bit numbers, as their bits.
    hr = VariantChangeType(out->get(), &in, 0, VT_I4);
    if (SUCCEEDED(hr)) out->get()->vt = VT_UI4;
  }
  return hr;
}

void StorageToKxValue(uint32_t type, const VARIANT& stored, KXVALUE* out, BSTR* text) {
  // Zeroing first means a narrower member leaves the upper bytes zero; the float32 round trip
  // depends on this.
  std::memset(out, 0, sizeof *out);
  out->type = type;
  if (text) *text = nullptr;
  if (type == KXT_VARIANT_REF) {
    // Per-thread copy: the caller reads it without owning it, and another
    // thread's write cannot change it under the reader.
    struct Holder {
      Variant v;
    };
    thread_local Holder holder;
    // Resetting the holder frees the previous copy, which invalidates any pointer handed out by
    // this thread's earlier type-12 read.
    holder.v = Variant();
    VariantCopy(holder.v.get(), &stored);
    out->pvar = holder.v.get();
    return;
  }
  switch (stored.vt) {
    case VT_BSTR:
      if (text) *text = SysAllocStringLen(stored.bstrVal, SysStringLen(stored.bstrVal));
      break;
    case VT_R4: out->f32 = stored.fltVal; break;
    case VT_R8: out->f64 = stored.dblVal; break;
    // Signed storage widens into i64 with sign extension, unsigned storage into u64 with zero
    // extension.
    case VT_I1: out->i64 = stored.cVal; break;
    case VT_I2: out->i64 = stored.iVal; break;
    case VT_I4: out->i64 = stored.lVal; break;
    case VT_I8: out->i64 = stored.llVal; break;
    case VT_UI1: out->u64 = stored.bVal; break;
    case VT_UI2: out->u64 = stored.uiVal; break;
    case VT_UI4: out->u64 = stored.ulVal; break;
    case VT_UI8: out->u64 = stored.ullVal; break;
    default: break;
  }
}

std::u16string VariantText(const VARIANT& v) {
  if (v.vt == VT_BSTR) return std::u16string(kx::AsView(v.bstrVal));
  Variant text;
  // A VARIANT that cannot become text is shown as its vt number instead, so a trace line is never
  // left empty.
  if (FAILED(VariantChangeType(text.get(), &v, 0, VT_BSTR))) {
    return u"<vt " + kx::Utf8ToUtf16(std::to_string(v.vt)) + u">";
  }
  return std::u16string(kx::AsView(text.ref().bstrVal));
}

}  // namespace kxrt
