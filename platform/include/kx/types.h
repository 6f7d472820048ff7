// Binary types of the component model. A client compiled separately from its
// own copy of these declarations must see the same sizes and offsets, so every
// layout here is pinned with static_asserts.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
// Under GCC or Clang this keeps a symbol visible outside the shared object even when the build
// hides symbols by default; other compilers get nothing.
#define KX_EXPORT __attribute__((visibility("default")))
#else
#define KX_EXPORT
#endif

extern "C" {

// Every type has a fixed width, so LONG stays 32 bits on LP64 systems, where a plain long has 64,
// and a separately compiled client agrees on every size.
typedef int32_t HRESULT;
typedef int32_t BOOL;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef uint32_t LCID;
typedef double DATE;
typedef int16_t VARIANT_BOOL;
typedef uint16_t VARTYPE;
// OLECHAR holds one UTF-16 code unit, two bytes (asserted below), so a BSTR is a pointer to UTF-16
// text.
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef const OLECHAR* LPCOLESTR;
typedef OLECHAR* LPOLESTR;

// The fields add up to 4+2+2+8 = 16 bytes with no padding, which the size check below relies on.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

struct SAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
};

// The offsets follow from natural alignment: 2+2+4+4 = 12 bytes, then 4 bytes of padding put
// pvData at 16, and the 8-byte pointer puts rgsabound at 24; rgsabound is declared with one
// element.
struct SAFEARRAY {
  uint16_t cDims;
  uint16_t fFeatures;
  uint32_t cbElements;
  uint32_t cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

struct IUnknown;
struct VARIANT;

// The four 16-bit words take 8 bytes, so the union starts at offset 8; its widest members have 8
// bytes, which makes 16 in all.
struct VARIANT {
  VARTYPE vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int64_t llVal;
    uint64_t ullVal;
    int32_t lVal;
    uint32_t ulVal;
    int32_t intVal;
    uint32_t uintVal;
    int16_t iVal;
    uint16_t uiVal;
    int8_t cVal;
    uint8_t bVal;
    float fltVal;
    double dblVal;
    DATE date;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    SAFEARRAY* parray;
    VARIANT* pvarVal;
    void* byref;
  };
};
typedef VARIANT VARIANTARG;

}  // extern "C"

// Any compiler or ABI that lays these types out differently fails to build here instead of
// disagreeing with a client at run time.
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(VARIANT) == 16);
static_assert(offsetof(VARIANT, llVal) == 8);
static_assert(sizeof(SAFEARRAYBOUND) == 8);
static_assert(offsetof(SAFEARRAY, pvData) == 16);
static_assert(offsetof(SAFEARRAY, rgsabound) == 24);
static_assert(sizeof(OLECHAR) == 2);
static_assert(sizeof(DATE) == 8);

// The fields are compared one by one, so padding bytes never take part in the comparison.
inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, 8) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// Result codes keep the values clients compare against.
constexpr HRESULT kxHr(uint32_t v) { return static_cast<HRESULT>(v); }
// The failure codes have the top bit set, so as int32 they are negative: E_FAIL, 0x80004005, is
// -2147467259, while S_OK and S_FALSE are both successes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = kxHr(0x80004001u);
constexpr HRESULT E_NOINTERFACE = kxHr(0x80004002u);
constexpr HRESULT E_POINTER = kxHr(0x80004003u);
constexpr HRESULT E_ABORT = kxHr(0x80004004u);
constexpr HRESULT E_FAIL = kxHr(0x80004005u);
constexpr HRESULT E_UNEXPECTED = kxHr(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = kxHr(0x80070005u);
constexpr HRESULT E_HANDLE = kxHr(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = kxHr(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = kxHr(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = kxHr(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = kxHr(0x80040111u);
constexpr HRESULT REGDB_E_READREGDB = kxHr(0x80040150u);
constexpr HRESULT REGDB_E_WRITEREGDB = kxHr(0x80040151u);
constexpr HRESULT REGDB_E_KEYMISSING = kxHr(0x80040152u);
constexpr HRESULT REGDB_E_CLASSNOTREG = kxHr(0x80040154u);
constexpr HRESULT CONNECT_E_NOCONNECTION = kxHr(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = kxHr(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = kxHr(0x80040202u);
constexpr HRESULT CO_E_CLASSSTRING = kxHr(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = kxHr(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = kxHr(0x800401F9u);
constexpr HRESULT DISP_E_TYPEMISMATCH = kxHr(0x80020005u);
constexpr HRESULT DISP_E_BADVARTYPE = kxHr(0x80020008u);
constexpr HRESULT DISP_E_OVERFLOW = kxHr(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = kxHr(0x8002000Bu);
constexpr HRESULT E_BOUNDS = kxHr(0x8000000Bu);
constexpr HRESULT DISP_E_ARRAYISLOCKED = kxHr(0x8002000Du);

// Success is decided by the sign alone, so S_FALSE (1) counts as success too.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// True is -1, all 16 bits set, not 1.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// VT_ARRAY and VT_BYREF are flag bits OR-ed onto a base type; VT_TYPEMASK takes them off again:
// VT_ARRAY|VT_BSTR is 0x2008, and masked it gives 8.
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0fff,
};

// Class contexts of activation. Only in-process servers exist here; the other
// bits are accepted so that callers can pass the usual combinations.
enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  // 0x17 is the OR of the four contexts above: 0x1|0x2|0x4|0x10.
  CLSCTX_ALL = 0x17,
};

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
};

// VariantChangeType flags.
constexpr uint16_t VARIANT_NOVALUEPROP = 0x1;
constexpr uint16_t VARIANT_ALPHABOOL = 0x2;
