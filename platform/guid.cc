#include "kx/guid.h"

#include <cstdio>

#include "kx/oleauto.h"
#include "kx/utf.h"

namespace kx {

namespace {

constexpr size_t kGuidChars = 38;  // without the terminator

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Parses the braced form from any character type, so that UTF-16 input is
// not converted first (a lossy conversion could turn junk into a match).
template <typename Char>
bool ParseBraced(std::basic_string_view<Char> s, GUID* guid) {
  if (s.size() != kGuidChars || s.front() != '{' || s.back() != '}') return false;
  uint8_t bytes[16];
  size_t pos = 1;
  for (int i = 0; i < 16; ++i) {
    // Dashes follow bytes 4, 6, 8 and 10.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (s[pos++] != '-') return false;
    }
    const int hi = HexValue(s[pos]);
    const int lo = HexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  guid->Data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
                bytes[3];
  guid->Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
  return true;
}

}  // namespace

std::string GuidToString(const GUID& g) {
  char buf[kGuidChars + 1];
  std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), unsigned{g.Data2}, unsigned{g.Data3},
                unsigned{g.Data4[0]}, unsigned{g.Data4[1]}, unsigned{g.Data4[2]},
                unsigned{g.Data4[3]}, unsigned{g.Data4[4]}, unsigned{g.Data4[5]},
                unsigned{g.Data4[6]}, unsigned{g.Data4[7]});
  return std::string(buf, kGuidChars);
}

bool ParseGuid(std::string_view text, GUID* guid) { return ParseBraced(text, guid); }

}  // namespace kx

extern "C" {

// Text that is not in braced form is a ProgID; the registry resolves it.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  if (text == nullptr || text[0] == 0) return CO_E_CLASSSTRING;
  if (text[0] != u'{') return CLSIDFromProgID(text, clsid);
  if (kx::ParseBraced(kx::AsView(text), clsid)) return S_OK;
  *clsid = CLSID{};  // as a failed ProgID lookup leaves it
  return CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
  if (iid == nullptr || text == nullptr) return E_INVALIDARG;
  return kx::ParseBraced(kx::AsView(text), iid) ? S_OK : E_INVALIDARG;
}

int StringFromGUID2(REFGUID guid, OLECHAR* out, int cch) {
  constexpr int kNeeded = static_cast<int>(kx::kGuidChars + 1);
  if (out == nullptr || cch < kNeeded) return 0;
  const std::string s = kx::GuidToString(guid);
  for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<OLECHAR>(s[i]);
  out[s.size()] = 0;
  return kNeeded;
}

}  // extern "C"
