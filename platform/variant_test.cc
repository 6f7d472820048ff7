/*
 * Tests the VARIANT helpers from kx/oleauto.h: VariantInit and VariantClear, deep copying with
 * VariantCopy, and VariantChangeType conversions, including by-reference and in-place conversions.
 * CountingUnknown lets tests watch interface references being taken and dropped. Var clears itself
 * at scope end, so any BSTR, array or interface a test leaves in it is released. The conversion
 * cases sit in one table of Conv rows: SetSource builds each source variant, VariantChangeType
 * converts it, and NumberOf or Text reads the result for comparison.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "kx/oleauto.h"
#include "kx/utf.h"

namespace {

// Counts references so that tests can see AddRef and Release happen.
class CountingUnknown : public IUnknown {
 public:
  // Always fails with E_NOINTERFACE and nulls ppv, because the tests only need reference counting.
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Returns the new count and never deletes, since each instance lives on the test's stack.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  // Starts at 1 for the stack owner, so tests expect 1 again once every reference held by a
  // variant is released.
  std::atomic<ULONG> refs{1};
};

// A VARIANT that is cleared when the test ends.
struct Var : VARIANT {
  // The destructor's VariantClear frees whatever the test left owned in the variant; tests that
  // leave a reference type in it reset vt first.
  Var() { VariantInit(this); }
  ~Var() { VariantClear(this); }
};

// Copies the BSTR's characters so results compare against u"" literals with EXPECT_EQ.
std::u16string Text(const VARIANT& v) { return std::u16string(kx::AsView(v.bstrVal)); }

TEST(Variant, InitAndClearReleaseWhatTheyOwn) {
  CountingUnknown unk;
  int32_t referenced = 5;
  Var v;
  // A nonzero reserved field lets the test see that VariantInit resets it, not just vt.
  v.wReserved1 = 7;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(v.wReserved1, 0);

  v.vt = VT_UNKNOWN;
  v.punkVal = &unk;
  // Gives the variant its own reference (refs becomes 2), so the Release from VariantClear must
  // bring it back to 1.
  unk.AddRef();
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(unk.refs, 1u);
  EXPECT_EQ(v.vt, VT_EMPTY);

  v.vt = VT_BSTR;  // a leak here would show under the sanitizer
  v.bstrVal = SysAllocString(u"owned");
  EXPECT_EQ(VariantClear(&v), S_OK);

  // A two-element BSTR vector; clearing the variant must destroy the array together with the
  // copied element.
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = SafeArrayCreateVector(VT_BSTR, 0, 2);
  const int32_t idx = 1;
  BSTR x = SysAllocString(u"x");
  ASSERT_EQ(SafeArrayPutElement(v.parray, &idx, x), S_OK);  // the array keeps a copy
  SysFreeString(x);
  EXPECT_EQ(VariantClear(&v), S_OK);

  // A by-reference variant does not own its target, so clearing drops only the pointer and
  // referenced keeps 5.
  v.vt = VT_I4 | VT_BYREF;
  v.byref = &referenced;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(referenced, 5);
}

TEST(Variant, ClearRefusesUnknownTypesAndLockedArrays) {
  // Each of these type values must be refused by VariantClear.
  constexpr VARTYPE kBad[] = {0x0FFF, VT_VARIANT, VT_EMPTY | VT_BYREF, 0x8003, 15};
  for (VARTYPE vt : kBad) {
    SCOPED_TRACE(vt);
    // A plain VARIANT is used because nothing here needs freeing, and a Var destructor would clear
    // the bad type a second time.
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
    // A refused clear must leave vt as it was.
    EXPECT_EQ(v.vt, vt);
  }
  Var v;
  v.vt = VT_ARRAY | VT_I4;
  v.parray = SafeArrayCreateVector(VT_I4, 0, 1);
  // While the array is locked, the clear is refused and the variant keeps its type; the unlock
  // afterwards lets Var's destructor clear and free the array.
  ASSERT_EQ(SafeArrayLock(v.parray), S_OK);
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_I4);
  ASSERT_EQ(SafeArrayUnlock(v.parray), S_OK);
}

TEST(Variant, CopyIsDeep) {
  CountingUnknown unk;
  Var src, dest;
  src.vt = VT_BSTR;
  // Three bytes is an odd byte length, so the copy must keep SysStringByteLen at 3 rather than
  // rounding to whole characters.
  src.bstrVal = SysAllocStringByteLen("abc", 3);  // odd byte length must survive
  dest.vt = VT_BSTR;
  // The copy must release this BSTR before taking the new value.
  dest.bstrVal = SysAllocString(u"old");  // released by the copy
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  ASSERT_EQ(dest.vt, VT_BSTR);
  EXPECT_NE(dest.bstrVal, src.bstrVal);
  EXPECT_EQ(SysStringByteLen(dest.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(dest.bstrVal, "abc", 3), 0);
  // Copying onto itself must not free the string before reading it; the length stays 3.
  EXPECT_EQ(VariantCopy(&src, &src), S_OK);
  EXPECT_EQ(SysStringByteLen(src.bstrVal), 3u);

  // A null BSTR is the empty string; its copy is an allocated one.
  VariantClear(&src);
  src.vt = VT_BSTR;
  src.bstrVal = nullptr;
  // The copy also clears the "abc" string dest held before.
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  ASSERT_EQ(dest.vt, VT_BSTR);
  ASSERT_NE(dest.bstrVal, nullptr);
  EXPECT_EQ(SysStringLen(dest.bstrVal), 0u);
  EXPECT_EQ(dest.bstrVal[0], u'\0');

  VariantClear(&src);
  src.vt = VT_UNKNOWN;
  src.punkVal = &unk;
  // refs is 2 here: the stack owner plus src. The copy adds one for dest (3), and clearing both
  // variants returns it to 1.
  unk.AddRef();
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(dest.punkVal, &unk);
  EXPECT_EQ(unk.refs, 3u);
  VariantClear(&dest);
  VariantClear(&src);
  EXPECT_EQ(unk.refs, 1u);

  src.vt = VT_ARRAY | VT_I4;
  // Copying an array variant must yield a separate array holding the same elements; element 2, set
  // to 9, is read back from the copy.
  src.parray = SafeArrayCreateVector(VT_I4, 0, 3);
  const int32_t idx = 2, value = 9;
  ASSERT_EQ(SafeArrayPutElement(src.parray, &idx, &value), S_OK);
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_NE(dest.parray, src.parray);
  int32_t got = 0;
  ASSERT_EQ(SafeArrayGetElement(dest.parray, &idx, &got), S_OK);
  EXPECT_EQ(got, 9);

  // A bad source leaves dest alone.
  VARIANT bad;
  VariantInit(&bad);
  // An unassigned type value, so VariantCopy must refuse it before touching dest.
  bad.vt = 0x0FFF;
  EXPECT_EQ(VariantCopy(&dest, &bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(dest.vt, VT_ARRAY | VT_I4);
}

// One conversion: a source given by type and value, the expected result.
struct Conv {
  // Shown by SCOPED_TRACE, so a failing row can be identified.
  const char* name;
  VARTYPE from;
  double num;              // numeric source (integers are exact up to 2^53)
  const char16_t* text;    // source text for VT_BSTR
  VARTYPE to;
  // Passed straight to VariantChangeType; VARIANT_ALPHABOOL makes booleans print as True or False
  // instead of -1 or 0.
  uint16_t flags;
  // On an expected failure the want fields are ignored and dest must stay VT_EMPTY.
  HRESULT hr;
  double want_num;         // expected numeric result
  // Compared only when the target is VT_BSTR; otherwise want_num is compared.
  const char16_t* want_text;
};

// Casts num into the member that matches from, so each row can state its source as one double.
void SetSource(const Conv& c, VARIANT* v) {
  VariantInit(v);
  // Zeroing the whole 8-byte value first means a narrow member leaves no stale bytes, and types
  // with no case below (VT_EMPTY, VT_NULL, VT_UNKNOWN) keep an all-zero value.
  v->llVal = 0;
  v->vt = c.from;
  switch (c.from) {
    case VT_BSTR: v->bstrVal = SysAllocString(c.text); break;
    case VT_R4: v->fltVal = static_cast<float>(c.num); break;
    case VT_R8: case VT_DATE: v->dblVal = c.num; break;
    case VT_I1: v->cVal = static_cast<int8_t>(c.num); break;
    case VT_UI1: v->bVal = static_cast<uint8_t>(c.num); break;
    // VT_BOOL shares the 16-bit member, so a row's -1 stores VARIANT_TRUE.
    case VT_I2: case VT_BOOL: v->iVal = static_cast<int16_t>(c.num); break;
    case VT_UI2: v->uiVal = static_cast<uint16_t>(c.num); break;
    case VT_I4: case VT_INT: v->lVal = static_cast<int32_t>(c.num); break;
    case VT_UI4: case VT_UINT: v->ulVal = static_cast<uint32_t>(c.num); break;
    case VT_I8: v->llVal = static_cast<int64_t>(c.num); break;
    // 1e19 is exact in a double, so the "ui8" row stores exactly 10000000000000000000.
    case VT_UI8: v->ullVal = static_cast<uint64_t>(c.num); break;
    default: break;
  }
}

// Reads the member that matches vt as a double; VT_R8 and VT_DATE fall through to dblVal. Results
// are compared exactly, so want_num must be a value these members can hold exactly.
double NumberOf(const VARIANT& v) {
  switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_BOOL: return v.boolVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: case VT_INT: return v.lVal;
    case VT_UI4: case VT_UINT: return v.ulVal;
    case VT_I8: return static_cast<double>(v.llVal);
    case VT_UI8: return static_cast<double>(v.ullVal);
    case VT_R4: return v.fltVal;
    default: return v.dblVal;
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr HRESULT kMismatch = DISP_E_TYPEMISMATCH;
constexpr HRESULT kOverflow = DISP_E_OVERFLOW;

// Date values count days from 1899-12-30, and the fraction is the time of day: 45000.5 prints as
// 2023-03-15 12:00:00. A whole number prints only the date, and a value under 1 prints only the
// time. For -1.25, the integer part picks the day 1899-12-29 and the .25 fraction still means
// 06:00. Text times become seconds over 86400, so "3:5" is 3*3600 + 5*60 = 11100 seconds. Numbers
// round half to even, so 2.5 gives 2 and 3.5 gives 4.
const Conv kConversions[] = {
    // Numbers to text, in the C locale.
    {"int", VT_I4, 42, nullptr, VT_BSTR, 0, S_OK, 0, u"42"},
    {"negative i1", VT_I1, -128, nullptr, VT_BSTR, 0, S_OK, 0, u"-128"},
    {"double", VT_R8, 3.5, nullptr, VT_BSTR, 0, S_OK, 0, u"3.5"},
    {"double tenth", VT_R8, 0.1, nullptr, VT_BSTR, 0, S_OK, 0, u"0.1"},
    {"double exponent", VT_R8, 1e20, nullptr, VT_BSTR, 0, S_OK, 0, u"1E+20"},
    {"negative zero", VT_R8, -0.0, nullptr, VT_BSTR, 0, S_OK, 0, u"0"},
    {"float keeps its precision", VT_R4, 0.1, nullptr, VT_BSTR, 0, S_OK, 0, u"0.1"},
    // Small magnitudes stay without exponent while at most 15 digits (7 for
    // a float) follow the point; 15 digits before it take the exponent.
    {"small double", VT_R8, 5.6789e-5, nullptr, VT_BSTR, 0, S_OK, 0, u"0.000056789"},
    {"negative small", VT_R8, -5.6789e-5, nullptr, VT_BSTR, 0, S_OK, 0, u"-0.000056789"},
    {"smallest fixed", VT_R8, 5.6789e-11, nullptr, VT_BSTR, 0, S_OK, 0, u"0.000000000056789"},
    {"too small to fix", VT_R8, 5.6789e-12, nullptr, VT_BSTR, 0, S_OK, 0, u"5.6789E-12"},
    {"fifteen digits after the point", VT_R8, 1.0 / 7, nullptr, VT_BSTR, 0, S_OK, 0,
     u"0.142857142857143"},
    {"sixteen digits after the point", VT_R8, 1.0 / 70, nullptr, VT_BSTR, 0, S_OK, 0,
     u"1.42857142857143E-02"},
    {"fifteen digits rounded", VT_R8, 1234.567890123456789, nullptr, VT_BSTR, 0, S_OK, 0,
     u"1234.56789012346"},
    {"largest fixed", VT_R8, 999999999999999.0, nullptr, VT_BSTR, 0, S_OK, 0, u"999999999999999"},
    {"rounds up to the exponent", VT_R8, 999999999999999.6, nullptr, VT_BSTR, 0, S_OK, 0, u"1E+15"},
    {"first exponent", VT_R8, 1.2e15, nullptr, VT_BSTR, 0, S_OK, 0, u"1.2E+15"},
    {"three-digit exponent", VT_R8, 1e-100, nullptr, VT_BSTR, 0, S_OK, 0, u"1E-100"},
    {"small float", VT_R4, 0.000005, nullptr, VT_BSTR, 0, S_OK, 0, u"0.000005"},
    {"float exponent", VT_R4, 1e8, nullptr, VT_BSTR, 0, S_OK, 0, u"1E+08"},
    {"float half away from zero", VT_R4, 654322.25, nullptr, VT_BSTR, 0, S_OK, 0, u"654322.3"},
    {"ui8", VT_UI8, 1e19, nullptr, VT_BSTR, 0, S_OK, 0, u"10000000000000000000"},
    {"bool numeric", VT_BOOL, -1, nullptr, VT_BSTR, 0, S_OK, 0, u"-1"},
    {"bool false numeric", VT_BOOL, 0, nullptr, VT_BSTR, 0, S_OK, 0, u"0"},
    {"bool alpha", VT_BOOL, -1, nullptr, VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, u"True"},
    {"bool alpha false", VT_BOOL, 0, nullptr, VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, u"False"},
    {"empty to text", VT_EMPTY, 0, nullptr, VT_BSTR, 0, S_OK, 0, u""},
    {"date and time", VT_DATE, 45000.5, nullptr, VT_BSTR, 0, S_OK, 0, u"2023-03-15 12:00:00"},
    {"date epoch", VT_DATE, 0, nullptr, VT_BSTR, 0, S_OK, 0, u"1899-12-30"},
    {"time only", VT_DATE, 0.25, nullptr, VT_BSTR, 0, S_OK, 0, u"06:00:00"},
    {"before epoch", VT_DATE, -1.25, nullptr, VT_BSTR, 0, S_OK, 0, u"1899-12-29 06:00:00"},
    // Text to numbers.
    {"blanks trimmed", VT_BSTR, 0, u" \t42 ", VT_I4, 0, S_OK, 42, nullptr},
    {"plus sign", VT_BSTR, 0, u"+7", VT_I2, 0, S_OK, 7, nullptr},
    {"fraction rounds", VT_BSTR, 0, u"3.5", VT_I4, 0, S_OK, 4, nullptr},
    {"exponent", VT_BSTR, 0, u"1e3", VT_I4, 0, S_OK, 1000, nullptr},
    {"real", VT_BSTR, 0, u"-2.25", VT_R8, 0, S_OK, -2.25, nullptr},
    {"i8 min", VT_BSTR, 0, u"-9223372036854775808", VT_I8, 0, S_OK, -9223372036854775808.0, nullptr},
    {"ui4 max", VT_BSTR, 0, u"4294967295", VT_UI4, 0, S_OK, 4294967295.0, nullptr},
    {"word", VT_BSTR, 0, u"abc", VT_I4, 0, kMismatch, 0, nullptr},
    {"empty text", VT_BSTR, 0, u"  ", VT_I4, 0, kMismatch, 0, nullptr},
    {"trailing junk", VT_BSTR, 0, u"12abc", VT_I4, 0, kMismatch, 0, nullptr},
    {"inner blank", VT_BSTR, 0, u"1 2", VT_I4, 0, kMismatch, 0, nullptr},
    {"infinity word", VT_BSTR, 0, u"inf", VT_R8, 0, kMismatch, 0, nullptr},
    {"non-ascii digit", VT_BSTR, 0, u"\uFF11", VT_I4, 0, kMismatch, 0, nullptr},
    {"text i1 overflow", VT_BSTR, 0, u"128", VT_I1, 0, kOverflow, 0, nullptr},
    {"text negative unsigned", VT_BSTR, 0, u"-1", VT_UI4, 0, kOverflow, 0, nullptr},
    {"text beyond 64 bits", VT_BSTR, 0, u"18446744073709551616", VT_UI8, 0, kOverflow, 0, nullptr},
    {"text beyond double", VT_BSTR, 0, u"1e400", VT_R8, 0, kOverflow, 0, nullptr},
    {"text true", VT_BSTR, 0, u"TRUE", VT_BOOL, 0, S_OK, -1, nullptr},
    {"text false", VT_BSTR, 0, u" false", VT_BOOL, 0, S_OK, 0, nullptr},
    {"text number to bool", VT_BSTR, 0, u"2", VT_BOOL, 0, S_OK, -1, nullptr},
    {"text date", VT_BSTR, 0, u"2023-03-15 12:00:00", VT_DATE, 0, S_OK, 45000.5, nullptr},
    {"text date T", VT_BSTR, 0, u"2023-03-15T06:00", VT_DATE, 0, S_OK, 45000.25, nullptr},
    {"text no such day", VT_BSTR, 0, u"2023-02-29", VT_DATE, 0, kMismatch, 0, nullptr},
    {"text short month and day", VT_BSTR, 0, u"1970-1-13", VT_DATE, 0, S_OK, 25581, nullptr},
    {"text short time", VT_BSTR, 0, u"3:5", VT_DATE, 0, S_OK, 11100.0 / 86400, nullptr},
    {"text short date and time", VT_BSTR, 0, u"2023-3-5 7:8:9", VT_DATE, 0, S_OK,
     44990 + 25689.0 / 86400, nullptr},
    {"text two-digit year", VT_BSTR, 0, u"70-1-13", VT_DATE, 0, kMismatch, 0, nullptr},
    {"text three-digit month", VT_BSTR, 0, u"1970-001-13", VT_DATE, 0, kMismatch, 0, nullptr},
    {"text missing day", VT_BSTR, 0, u"1970-1-", VT_DATE, 0, kMismatch, 0, nullptr},
    {"text missing minute", VT_BSTR, 0, u"3:", VT_DATE, 0, kMismatch, 0, nullptr},
    {"text three-digit hour", VT_BSTR, 0, u"123:5", VT_DATE, 0, kMismatch, 0, nullptr},
    {"text hour past the day", VT_BSTR, 0, u"24:0", VT_DATE, 0, kMismatch, 0, nullptr},
    // Between numbers: banker's rounding and range checks.
    {"half to even down", VT_R8, 2.5, nullptr, VT_I4, 0, S_OK, 2, nullptr},
    {"half to even up", VT_R8, 3.5, nullptr, VT_I4, 0, S_OK, 4, nullptr},
    {"negative half", VT_R8, -2.5, nullptr, VT_I4, 0, S_OK, -2, nullptr},
    {"negative one and half", VT_R8, -1.5, nullptr, VT_I4, 0, S_OK, -2, nullptr},
    {"below half", VT_R8, 2.4999, nullptr, VT_I8, 0, S_OK, 2, nullptr},
    {"small negative to unsigned", VT_R8, -0.4, nullptr, VT_UI1, 0, S_OK, 0, nullptr},
    {"rounds out of range", VT_R8, 255.5, nullptr, VT_UI1, 0, kOverflow, 0, nullptr},
    {"i4 max", VT_R8, 2147483647.4, nullptr, VT_I4, 0, S_OK, 2147483647, nullptr},
    {"i4 max plus one", VT_R8, 2147483648.0, nullptr, VT_I4, 0, kOverflow, 0, nullptr},
    {"i4 min", VT_R8, -2147483648.0, nullptr, VT_INT, 0, S_OK, -2147483648.0, nullptr},
    {"2^63", VT_R8, 9223372036854775808.0, nullptr, VT_I8, 0, kOverflow, 0, nullptr},
    {"below 2^64", VT_R8, 1.8e19, nullptr, VT_UI8, 0, S_OK, 1.8e19, nullptr},
    {"nan", VT_R8, kNaN, nullptr, VT_I4, 0, kOverflow, 0, nullptr},
    {"i4 to ui1", VT_I4, 300, nullptr, VT_UI1, 0, kOverflow, 0, nullptr},
    {"negative to ui2", VT_I4, -1, nullptr, VT_UI2, 0, kOverflow, 0, nullptr},
    {"ui4 to i4", VT_UI4, 4294967295.0, nullptr, VT_I4, 0, kOverflow, 0, nullptr},
    {"ui4 to i8", VT_UI4, 4294967295.0, nullptr, VT_I8, 0, S_OK, 4294967295.0, nullptr},
    {"to float overflow", VT_R8, 1e39, nullptr, VT_R4, 0, kOverflow, 0, nullptr},
    {"int to double", VT_I2, -7, nullptr, VT_R8, 0, S_OK, -7, nullptr},
    {"number to bool", VT_I4, 5, nullptr, VT_BOOL, 0, S_OK, -1, nullptr},
    {"zero to bool", VT_R8, 0, nullptr, VT_BOOL, 0, S_OK, 0, nullptr},
    {"bool to int", VT_BOOL, -1, nullptr, VT_I4, 0, S_OK, -1, nullptr},
    {"date out of range", VT_R8, 1e7, nullptr, VT_DATE, 0, kOverflow, 0, nullptr},
    {"empty to int", VT_EMPTY, 0, nullptr, VT_I4, 0, S_OK, 0, nullptr},
    // VT_NULL converts to nothing but itself.
    {"null to int", VT_NULL, 0, nullptr, VT_I4, 0, kMismatch, 0, nullptr},
    {"null to text", VT_NULL, 0, nullptr, VT_BSTR, 0, kMismatch, 0, nullptr},
    {"int to null", VT_I4, 1, nullptr, VT_NULL, 0, kMismatch, 0, nullptr},
    {"unknown to int", VT_UNKNOWN, 0, nullptr, VT_I4, 0, kMismatch, 0, nullptr},
    {"bad target", VT_I4, 1, nullptr, 0x0FFF, 0, DISP_E_BADVARTYPE, 0, nullptr},
    {"byref target", VT_I4, 1, nullptr, VT_I4 | VT_BYREF, 0, DISP_E_BADVARTYPE, 0, nullptr},
};

TEST(Variant, ChangeTypeConversions) {
  for (const Conv& c : kConversions) {
    SCOPED_TRACE(c.name);
    Var src, dest;
    SetSource(c, &src);
    // dest is a fresh Var, so VT_EMPTY after a failure shows the conversion wrote nothing.
    const HRESULT hr = VariantChangeType(&dest, &src, c.flags, c.to);
    EXPECT_EQ(hr, c.hr);
    // Branches on the expected result, so a conversion that succeeds where a failure was expected
    // also fails the dest check.
    if (FAILED(c.hr)) {
      EXPECT_EQ(dest.vt, VT_EMPTY);
      continue;
    }
    ASSERT_EQ(dest.vt, c.to);
    if (c.to == VT_BSTR) {
      EXPECT_EQ(Text(dest), c.want_text);
    } else {
      EXPECT_EQ(NumberOf(dest), c.want_num);
    }
  }
}

TEST(Variant, DatesRoundTripThroughText) {
  // The last value adds 45296 seconds (12:34:56) to a date; the others cover day zero, negative
  // days and large positive and negative values.
  const double kDates[] = {0, 1, -1, 45000.5, 2958465.75, -657434.0, 45000 + 45296.0 / 86400};
  for (double d : kDates) {
    SCOPED_TRACE(d);
    Var v, text, back;
    v.vt = VT_DATE;
    v.date = d;
    ASSERT_EQ(VariantChangeType(&text, &v, 0, VT_BSTR), S_OK);
    ASSERT_EQ(VariantChangeType(&back, &text, 0, VT_DATE), S_OK);
    // The tolerance absorbs the floating-point rounding of the time fraction on the way through
    // text.
    EXPECT_NEAR(back.date, d, 1e-9);
  }
}

TEST(Variant, FailedConversionLeavesDestAlone) {
  Var src, dest;
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocString(u"not a number");
  dest.vt = VT_BSTR;
  dest.bstrVal = SysAllocString(u"keep");
  // Kept to prove the failed conversion neither frees nor replaces dest's string.
  const BSTR before = dest.bstrVal;
  EXPECT_EQ(VariantChangeType(&dest, &src, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(dest.vt, VT_BSTR);
  EXPECT_EQ(dest.bstrVal, before);
  // ... and so does a failed conversion in place.
  EXPECT_EQ(VariantChangeType(&src, &src, 0, VT_R8), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(Text(src), u"not a number");
}

TEST(Variant, ChangeTypeInPlace) {
  Var v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"42");  // freed by the conversion
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);
  // Converting back in place turns the integer into an allocated BSTR.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(v), u"42");
}

TEST(Variant, ChangeTypeFollowsReferences) {
  int64_t number = -5;
  Var ref;
  ref.vt = VT_I8 | VT_BYREF;
  // The source points at an int64 it does not own; the conversion reads through the pointer.
  ref.byref = &number;
  Var out;
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), u"-5");

  // The referenced BSTR is copied, never taken over.
  BSTR text = SysAllocString(u"7.5");
  ref.vt = VT_BSTR | VT_BYREF;
  ref.byref = &text;
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_NE(out.bstrVal, text);
  EXPECT_EQ(Text(out), u"7.5");
  // Converting a by-reference variant in place replaces the reference with an owned double; the
  // referenced BSTR stays with the test, which still frees it.
  ASSERT_EQ(VariantChangeType(&ref, &ref, 0, VT_R8), S_OK);  // in place: ref now owns a double
  EXPECT_EQ(ref.dblVal, 7.5);
  EXPECT_EQ(std::u16string(kx::AsView(text)), u"7.5");
  SysFreeString(text);

  Var inner;
  inner.vt = VT_BOOL;
  inner.boolVal = VARIANT_TRUE;
  // Converts through the reference to the inner bool, and the flags apply to that inner value.
  ref.vt = VT_VARIANT | VT_BYREF;
  ref.pvarVal = &inner;
  ASSERT_EQ(VariantChangeType(&out, &ref, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out), u"True");
  // Resets the type so no stale reference to inner remains before ref is reused.
  ref.vt = VT_EMPTY;

  ref.vt = VT_I4 | VT_BYREF;
  ref.byref = nullptr;
  // A by-reference variant with a null pointer is refused with E_INVALIDARG.
  EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_I4), E_INVALIDARG);
  // Leaves the variant empty, so Var's destructor never sees the null reference.
  ref.vt = VT_EMPTY;
}

TEST(Variant, ArraysConvertOnlyToTheirOwnType) {
  Var arr, out;
  arr.vt = VT_ARRAY | VT_I4;
  arr.parray = SafeArrayCreateVector(VT_I4, 0, 2);
  // Neither a scalar type nor an array of another element type is accepted.
  EXPECT_EQ(VariantChangeType(&out, &arr, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&out, &arr, 0, VT_ARRAY | VT_R8), DISP_E_TYPEMISMATCH);
  // Converting an array to its own type yields a separate copy.
  ASSERT_EQ(VariantChangeType(&out, &arr, 0, VT_ARRAY | VT_I4), S_OK);
  EXPECT_NE(out.parray, arr.parray);
}

}  // namespace
