/*
 * Decodes a kernel value-change block without reading past its end. The constructor fixes where
 * the data begins and how many whole records fit. Each record's offset is bounds-checked before it
 * becomes a pointer or a copied VARIANT. A free helper sizes a SAFEARRAY's data and treats
 * overflow as empty.
 */
#include "runtime/value_change_block.h"

#include <cstring>

#include "kestrix/value_change_block_format.h"
#include "kx/oleauto.h"

namespace kxls {

ValueChangeBlock::ValueChangeBlock(const uint8_t* data, size_t size, LONG count)
    : data_(data), size_(data ? size : 0), stringBase_(0), readable_(0) {
  if (count < 1) return;
  // The data begins after all announced records even when fewer fit; computed in uint64_t, even a
  // count of 0x7FFFFFFF cannot overflow.
  stringBase_ = uint64_t(count) * kValueChangeRecordSize;
  const uint64_t fit = size_ / kValueChangeRecordSize;
  // Only whole records count: 50 bytes with count 3 give 50 / 24 = 2 readable records.
  readable_ = fit < uint64_t(count) ? static_cast<LONG>(fit) : count;
}

bool ValueChangeBlock::LocateString(uint64_t offset, size_t unit, size_t* start) const {
  // Compared by subtraction so a huge offset cannot wrap: an offset of ~0 is never below size_ -
  // stringBase_ and fails.
  if (stringBase_ >= size_ || offset >= size_ - stringBase_) return false;
  const size_t at = static_cast<size_t>(stringBase_ + offset);
  // Checks the real address, so UTF-16 text that is handed out is aligned for char16_t reads.
  if (reinterpret_cast<uintptr_t>(data_ + at) % unit != 0) return false;
  // A terminator (a zero unit) must lie wholly inside the block.
  for (size_t p = at; size_ - p >= unit; p += unit) {
    if (unit == 1 ? data_[p] == 0 : (data_[p] == 0 && data_[p + 1] == 0)) {
      *start = at;
      return true;
    }
  }
  return false;
}

bool ValueChangeBlock::LocateBytes(uint64_t offset, size_t bytes, size_t* start) const {
  if (stringBase_ >= size_) return false;
  const uint64_t data = size_ - stringBase_;
  // This is offset + bytes > data, written so that the sum cannot overflow.
  if (offset > data || bytes > data - offset) return false;
  *start = static_cast<size_t>(stringBase_ + offset);
  return true;
}

bool ValueChangeBlock::ReadVariant(uint64_t offset, VARIANT* out) const {
  size_t start;
  if (!LocateBytes(offset, sizeof(VARIANT), &start)) return false;
  VARIANT v;
  std::memcpy(&v, data_ + start, sizeof v);
  if (!VariantCarriedInBlock(v.vt)) return false;
  if (v.vt == VT_BSTR) {
    uint64_t textOffset;
    std::memcpy(&textOffset, data_ + start + 8, sizeof textOffset);
    size_t text;
    if (!LocateString(textOffset, sizeof(char16_t), &text)) return false;
    v.bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(data_ + text));
    if (!v.bstrVal) return false;
  }
  // The caller's VARIANT is cleared and replaced only on success, so a failed read leaves it as it
  // was.
  VariantClear(out);
  *out = v;
  return true;
}

bool ValueChangeBlock::Read(LONG i, LONG* handle, KXVALUE* value, VARIANT* variant) const {
  if (i < 0 || i >= readable_) return false;
  const uint8_t* record = data_ + size_t(i) * kValueChangeRecordSize;
  std::memcpy(handle, record, sizeof(*handle));
  std::memcpy(value, record + 8, sizeof(*value));
  size_t start;
  switch (value->type) {
    case KXT_STRING8:
      if (!LocateString(value->u64, 1, &start)) return false;
      value->str8 = reinterpret_cast<const char*>(data_ + start);
      return true;
    case KXT_STRING16:
      if (!LocateString(value->u64, sizeof(char16_t), &start)) return false;
      value->str16 = reinterpret_cast<const char16_t*>(data_ + start);
      return true;
    case KXT_VARIANT_REF:
      if (!variant || !ReadVariant(value->u64, variant)) return false;
      value->pvar = variant;
      return true;
    default:
      return true;
  }
}

size_t SafeArrayByteSize(SAFEARRAY* array) {
  if (!array || array->cDims == 0) return 0;
  size_t bytes = SafeArrayGetElemsize(array);
  for (uint32_t d = 0; d < array->cDims; ++d) {
    // Bounds that overflow cannot describe real data: treat as empty.
    if (__builtin_mul_overflow(bytes, size_t{array->rgsabound[d].cElements}, &bytes)) return 0;
  }
  return bytes;
}

}  // namespace kxls
