// BSTR: [uint32_t byte length][UTF-16 text][zero terminator], the caller
// holding a pointer to the text. The block comes from task memory so that a
// string may be handed across an interface and freed on the other side.

#include <cstring>

#include "kx/bstr.h"
#include "kx/oleauto.h"
#include "kx/utf.h"

namespace {

// Strings are capped below 2 GiB so that the stored length is never negative
// to a client that reads it as a signed 32-bit value, and so that the block
// size computed below cannot wrap.
constexpr uint32_t kMaxByteLength = 0x7FFFFFF0u;

constexpr size_t kHeader = sizeof(uint32_t);
// Two zero bytes terminate the text; one more keeps a whole zero OLECHAR
// after a string of odd byte length.
constexpr size_t kTrailer = 3;

// Allocates a string of byteLength bytes, copying from bytes or zero-filling
// when bytes is null.
BSTR Allocate(const void* bytes, uint32_t byteLength) {
  if (byteLength > kMaxByteLength) return nullptr;
  auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(kHeader + byteLength + kTrailer));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &byteLength, kHeader);
  unsigned char* text = block + kHeader;
  if (bytes != nullptr) {
    std::memcpy(text, bytes, byteLength);
  } else {
    std::memset(text, 0, byteLength);
  }
  std::memset(text + byteLength, 0, kTrailer);
  return reinterpret_cast<BSTR>(text);
}

uint32_t StoredByteLength(BSTR s) {
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<const unsigned char*>(s) - kHeader, kHeader);
  return n;
}

}  // namespace

extern "C" {

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  const size_t len = kx::Utf16Length(text);
  if (len > kMaxByteLength / sizeof(OLECHAR)) return nullptr;
  return Allocate(text, static_cast<uint32_t>(len * sizeof(OLECHAR)));
}

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  if (length > kMaxByteLength / sizeof(OLECHAR)) return nullptr;
  return Allocate(text, length * static_cast<uint32_t>(sizeof(OLECHAR)));
}

BSTR SysAllocStringByteLen(const char* bytes, uint32_t byteLength) {
  return Allocate(bytes, byteLength);
}

// text may point into *bstr itself, so the old string is freed only after the
// copy exists.
BOOL SysReAllocString(BSTR* bstr, const OLECHAR* text) {
  if (bstr == nullptr) return 0;
  BSTR copy = nullptr;
  if (text != nullptr) {
    copy = SysAllocString(text);
    if (copy == nullptr) return 0;
  }
  SysFreeString(*bstr);
  *bstr = copy;
  return 1;
}

void SysFreeString(BSTR bstr) {
  if (bstr == nullptr) return;
  CoTaskMemFree(reinterpret_cast<unsigned char*>(bstr) - kHeader);
}

uint32_t SysStringLen(BSTR bstr) {
  return bstr ? StoredByteLength(bstr) / static_cast<uint32_t>(sizeof(OLECHAR)) : 0;
}

uint32_t SysStringByteLen(BSTR bstr) { return bstr ? StoredByteLength(bstr) : 0; }

}  // extern "C"

namespace kx {

BStr::BStr(std::string_view utf8) {
  const std::u16string s = Utf8ToUtf16(utf8);
  s_ = SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()));
}

std::string BStr::Utf8() const { return Utf16ToUtf8(view()); }

}  // namespace kx
