// Builds value-change blocks for tests: 24-byte records, then string data,
// and hands them out in memory of exactly their size, so that AddressSanitizer
// sees any read past their end.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "kestrix/runtime.h"
#include "kx/oleauto.h"

namespace kxtest {

class ValueBlock {
 public:
  // A record whose 8 data bytes are bits (for strings: the offset, as sent).
  ValueBlock& Record(LONG handle, uint32_t type, uint64_t bits) {
    uint8_t r[24] = {};
    std::memcpy(r, &handle, 4);
    std::memcpy(r + 8, &type, 4);
    std::memcpy(r + 16, &bits, 8);
    records_.insert(records_.end(), r, r + 24);
    return *this;
  }
  // A string record with its string appended to the string data.
  ValueBlock& String8(LONG handle, std::string_view s) {
    Record(handle, KXT_STRING8, strings_.size());
    strings_.insert(strings_.end(), s.begin(), s.end());
    strings_.push_back(0);
    return *this;
  }
  ValueBlock& String16(LONG handle, std::u16string_view s) {
    if (strings_.size() % 2) strings_.push_back(0);
    Record(handle, KXT_STRING16, strings_.size());
    for (char16_t c : s) {
      strings_.push_back(static_cast<uint8_t>(c & 0xFF));
      strings_.push_back(static_cast<uint8_t>(c >> 8));
    }
    strings_.push_back(0);
    strings_.push_back(0);
    return *this;
  }
  // A type-12 record with its 16-byte VARIANT in the data at a multiple of
  // 8; a VT_BSTR's text (UTF-16, terminated) follows the VARIANT, and its
  // value bytes hold the text's offset.
  ValueBlock& Variant(LONG handle, const VARIANT& v) {
    while (strings_.size() % 8) strings_.push_back(0);
    const size_t at = strings_.size();
    Record(handle, KXT_VARIANT_REF, at);
    VARIANT copy = v;
    strings_.resize(at + sizeof copy, 0);
    if (v.vt == VT_BSTR) {
      copy.llVal = static_cast<int64_t>(strings_.size());
      for (const OLECHAR* p = v.bstrVal; p && *p; ++p) {
        strings_.push_back(static_cast<uint8_t>(*p & 0xFF));
        strings_.push_back(static_cast<uint8_t>(*p >> 8));
      }
      strings_.push_back(0);
      strings_.push_back(0);
    }
    std::memcpy(strings_.data() + at, &copy, sizeof copy);
    return *this;
  }
  // Raw bytes appended to the string data.
  ValueBlock& Data(std::string_view bytes) {
    strings_.insert(strings_.end(), bytes.begin(), bytes.end());
    return *this;
  }

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> all = records_;
    all.insert(all.end(), strings_.begin(), strings_.end());
    return all;
  }
  // The bytes in a heap block of exactly their size.
  std::unique_ptr<uint8_t[]> Exact(size_t* size) const {
    std::vector<uint8_t> all = Bytes();
    *size = all.size();
    std::unique_ptr<uint8_t[]> p(new uint8_t[all.size()]);
    if (!all.empty()) std::memcpy(p.get(), all.data(), all.size());
    return p;
  }
  // A VT_ARRAY|VT_UI1 VARIANT holding the bytes; the caller clears it.
  VARIANT Variant() const {
    std::vector<uint8_t> all = Bytes();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<uint32_t>(all.size()));
    if (!all.empty()) std::memcpy(v.parray->pvData, all.data(), all.size());
    return v;
  }

 private:
  std::vector<uint8_t> records_;
  std::vector<uint8_t> strings_;
};

}  // namespace kxtest
