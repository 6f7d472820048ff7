// Owning wrapper of a BSTR, and conversions between BSTRs and the project's
// strings.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kx/oleauto.h"
#include "kx/utf.h"

namespace kx {

class BStr {
 public:
  BStr() = default;
  explicit BStr(std::u16string_view s)
      : s_(SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()))) {}
  explicit BStr(std::string_view utf8);
  BStr(const BStr&) = delete;
  BStr& operator=(const BStr&) = delete;
  BStr(BStr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  BStr& operator=(BStr&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BStr() { SysFreeString(s_); }

  static BStr Attach(BSTR s) {
    BStr r;
    r.s_ = s;
    return r;
  }
  BSTR Detach() { return std::exchange(s_, nullptr); }
  BSTR get() const { return s_; }
  BSTR* Put() {
    SysFreeString(std::exchange(s_, nullptr));
    return &s_;
  }
  bool IsNull() const { return s_ == nullptr; }

  std::u16string_view view() const { return {s_ ? s_ : u"", SysStringLen(s_)}; }
  std::string Utf8() const;

 private:
  BSTR s_ = nullptr;
};

// A new BSTR holding s (null when out of memory).
inline BSTR NewBstr(std::u16string_view s) {
  return SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()));
}

// A BSTR's text, all of its length, in UTF-8 (null is the empty string).
inline std::string BstrToUtf8(BSTR s) {
  return s ? Utf16ToUtf8(std::u16string_view(s, SysStringLen(s))) : std::string();
}

}  // namespace kx
