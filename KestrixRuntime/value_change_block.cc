/*
 * Builds the byte block for value changes. MakeBlockRecord turns a stored variable into a
 * BlockRecord. BuildValueChangeBlock lays the records out as 24-byte slots followed by a data area
 * of strings and VARIANTs. BlockToVariant wraps the bytes in a VT_UI1 SAFEARRAY. Every offset
 * written into a record counts from the start of the data area.
 */
#include "value_change_block.h"

#include <cstring>

#include "kernel_types.h"
#include "kestrix/value_change_block_format.h"
#include "kx/utf.h"

namespace kxrt {

namespace {

// Appends zero-terminated UTF-16 text at an even offset; returns the offset.
uint64_t AppendText16(std::u16string_view text, std::vector<uint8_t>* data) {
  // Pads to an even size so the UTF-16 text stays aligned. For example, a size of 5 becomes 6, and
  // "ab" then fills bytes 6 to 11 including its terminator.
  if (data->size() % 2) data->push_back(0);
  const uint64_t at = data->size();
  // The zero fill already supplies the terminator.
  data->resize(at + (text.size() + 1) * 2, 0);
  if (!text.empty()) std::memcpy(data->data() + at, text.data(), text.size() * 2);
  return at;
}

}  // namespace

BlockRecord MakeBlockRecord(LONG handle, uint32_t type, const VARIANT& stored) {
  BlockRecord r;
  r.handle = handle;
  if (type == KXT_VARIANT_REF) {
    r.value.type = KXT_VARIANT_REF;
    if (VariantCarriedInBlock(stored.vt)) {
      VariantCopy(r.variant.get(), &stored);
    } else {
      // Arrays, objects and other VARIANTs the block cannot carry are sent as a VT_BSTR of their
      // text.
      const std::u16string text = VariantText(stored);
      r.variant.get()->vt = VT_BSTR;
      r.variant.get()->bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
    }
    return r;
  }
  BSTR text = nullptr;
  // Any text handed back is copied into the record and then freed here.
  StorageToKxValue(type, stored, &r.value, &text);
  if (text) {
    r.text = kx::AsView(text);
    SysFreeString(text);
  }
  return r;
}

std::vector<uint8_t> BuildValueChangeBlock(const std::vector<BlockRecord>& records) {
  // The slots start zeroed, so bytes 4 to 7 of each record stay zero.
  std::vector<uint8_t> out(records.size() * kBlockRecordSize, 0);
  std::vector<uint8_t> data;
  for (size_t i = 0; i < records.size(); ++i) {
    const BlockRecord& r = records[i];
    KXVALUE v = r.value;
    if (v.type == KXT_STRING8) {
      // For "abc", the 3 bytes plus the terminator make 4 bytes, which is already even, so no
      // padding is added.
      v.u64 = data.size();
      std::string s = kx::Utf16ToUtf8(r.text);
      data.insert(data.end(), s.begin(), s.end());
      data.push_back(0);
      if (data.size() % 2) data.push_back(0);
    } else if (v.type == KXT_STRING16) {
      v.u64 = AppendText16(r.text, &data);
    } else if (v.type == KXT_VARIANT_REF) {
      // Rounds up to a multiple of 8; for example, 20 becomes 24.
      data.resize((data.size() + 7) / 8 * 8, 0);
      v.u64 = data.size();
      VARIANT copy = r.variant.ref();  // bytes only; the BSTR stays the record's
      // Reserves the VARIANT's slot before its text is appended, so the text lands right after it
      // (a VARIANT at 16 has its text at 32).
      data.resize(data.size() + sizeof copy, 0);
      if (copy.vt == VT_BSTR) {
        const uint64_t text = AppendText16(kx::AsView(copy.bstrVal), &data);
        copy.llVal = static_cast<int64_t>(text);
      }
      std::memcpy(data.data() + v.u64, &copy, sizeof copy);
    }
    uint8_t* rec = out.data() + i * kBlockRecordSize;
    // The handle goes at offset 0 and the value at offset 8.
    std::memcpy(rec, &r.handle, 4);
    std::memcpy(rec + 8, &v, sizeof v);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

HRESULT BlockToVariant(const std::vector<uint8_t>& bytes, VARIANT* out) {
  VariantInit(out);
  // A zero-length array is allowed, and its data access is skipped.
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, static_cast<uint32_t>(bytes.size()));
  if (!sa) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (!bytes.empty()) {
    HRESULT hr = SafeArrayAccessData(sa, &data);
    if (FAILED(hr)) {
      // On failure the array is destroyed, and out stays empty from VariantInit.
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
