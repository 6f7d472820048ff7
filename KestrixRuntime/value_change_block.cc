#include "value_change_block.h"

#include <cstring>

#include "kernel_types.h"
#include "kx/utf.h"

namespace kxrt {

BlockRecord MakeBlockRecord(LONG handle, uint32_t type, const VARIANT& stored) {
  BlockRecord r;
  r.handle = handle;
  if (type == KXT_VARIANT_REF) {
    Variant v;
    switch (stored.vt) {
      case VT_BSTR:
        r.value.type = KXT_STRING16;
        r.text = kx::AsView(stored.bstrVal);
        return r;
      case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT: case VT_BOOL:
      case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: case VT_EMPTY:
        if (SUCCEEDED(VariantChangeType(v.get(), &stored, 0, VT_I8))) {
          r.value.type = KXT_INT64;
          r.value.i64 = v.ref().llVal;
          return r;
        }
        break;
      default:
        if (SUCCEEDED(VariantChangeType(v.get(), &stored, 0, VT_R8))) {
          r.value.type = KXT_FLOAT64;
          r.value.f64 = v.ref().dblVal;
          return r;
        }
        break;
    }
    r.value.type = KXT_STRING16;
    r.text = VariantText(stored);
    return r;
  }
  BSTR text = nullptr;
  StorageToKxValue(type, stored, &r.value, &text);
  if (text) {
    r.text = kx::AsView(text);
    SysFreeString(text);
  }
  return r;
}

std::vector<uint8_t> BuildValueChangeBlock(const std::vector<BlockRecord>& records) {
  std::vector<uint8_t> out(records.size() * kBlockRecordSize, 0);
  std::vector<uint8_t> strings;
  for (size_t i = 0; i < records.size(); ++i) {
    const BlockRecord& r = records[i];
    KXVALUE v = r.value;
    if (IsStringType(v.type)) {
      uint64_t offset = strings.size();
      if (v.type == KXT_STRING8) {
        std::string s = kx::Utf16ToUtf8(r.text);
        strings.insert(strings.end(), s.begin(), s.end());
        strings.push_back(0);
      } else {
        size_t at = strings.size();
        strings.resize(at + (r.text.size() + 1) * 2, 0);
        std::memcpy(strings.data() + at, r.text.data(), r.text.size() * 2);
      }
      if (strings.size() % 2) strings.push_back(0);
      v.u64 = offset;
    }
    uint8_t* rec = out.data() + i * kBlockRecordSize;
    std::memcpy(rec, &r.handle, 4);
    std::memcpy(rec + 8, &v, sizeof v);
  }
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

HRESULT BlockToVariant(const std::vector<uint8_t>& bytes, VARIANT* out) {
  VariantInit(out);
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<uint32_t>(bytes.size()));
  if (!sa) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (!bytes.empty()) {
    HRESULT hr = SafeArrayAccessData(sa, &data);
    if (FAILED(hr)) {
      SafeArrayDestroy(sa);
      return hr;
    }
    std::memcpy(data, bytes.data(), bytes.size());
    SafeArrayUnaccessData(sa);
  }
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = sa;
  return S_OK;
}

}  // namespace kxrt
