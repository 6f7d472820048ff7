/*
 * Exercises the SAFEARRAY functions from outside: creation with element sizes and feature flags,
 * bound storage and lookup, refusal of bad shapes, lock counting, and element and whole-array
 * copying. CountingUnknown lets the tests count AddRef and Release calls, so each test can check
 * that the array takes and drops exactly the references it should. Array destroys its array at
 * scope end. Inner braces therefore decide when elements are released, and checks after those
 * braces see the final reference counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "kx/oleauto.h"
#include "kx/utf.h"

namespace {

// These mirror the flag values the implementation writes, so fFeatures can be compared bit for
// bit.
constexpr uint16_t FADF_HAVEVARTYPE = 0x0080;
constexpr uint16_t FADF_BSTR = 0x0100;
constexpr uint16_t FADF_UNKNOWN = 0x0200;
constexpr uint16_t FADF_VARIANT = 0x0800;

// Starts at one reference for its own stack lifetime, and Release never deletes, so a test can
// read refs after every holder is gone and expect 1 again.
class CountingUnknown : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  std::atomic<ULONG> refs{1};
};

// Destroys the array when the test ends.
struct Array {
  explicit Array(SAFEARRAY* p) : psa(p) {}
  // Checking the result also catches an array left locked, since destroy then returns
  // DISP_E_ARRAYISLOCKED.
  ~Array() {
    if (psa) {
      EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
    }
  }
  SAFEARRAY* psa;
};

TEST(SafeArray, ElementSizesAndFeatures) {
  struct Case {
    VARTYPE vt;
    uint32_t size;
    uint16_t features;
  };
  // Plain numeric types carry no flag besides FADF_HAVEVARTYPE; only BSTR, IUnknown and VARIANT
  // add the ownership flag that drives copying and clearing.
  constexpr Case kCases[] = {
      {VT_I1, 1, 0},           {VT_UI1, 1, 0},      {VT_I2, 2, 0},
      {VT_UI2, 2, 0},          {VT_BOOL, 2, 0},     {VT_I4, 4, 0},
      {VT_UI4, 4, 0},          {VT_INT, 4, 0},      {VT_UINT, 4, 0},
      {VT_R4, 4, 0},           {VT_ERROR, 4, 0},    {VT_I8, 8, 0},
      {VT_UI8, 8, 0},          {VT_R8, 8, 0},       {VT_DATE, 8, 0},
      {VT_CY, 8, 0},           {VT_BSTR, sizeof(void*), FADF_BSTR},
      {VT_UNKNOWN, sizeof(void*), FADF_UNKNOWN},    {VT_VARIANT, 16, FADF_VARIANT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.vt);
    Array a(SafeArrayCreateVector(c.vt, 0, 3));
    ASSERT_NE(a.psa, nullptr);
    EXPECT_EQ(SafeArrayGetElemsize(a.psa), c.size);
    EXPECT_EQ(a.psa->cbElements, c.size);
    EXPECT_EQ(a.psa->fFeatures, c.features | FADF_HAVEVARTYPE);
    VARTYPE vt = VT_EMPTY;
    ASSERT_EQ(SafeArrayGetVartype(a.psa, &vt), S_OK);
    EXPECT_EQ(vt, c.vt);
    // The type sits in the four bytes before the header, where clients look.
    uint32_t hidden;
    std::memcpy(&hidden, reinterpret_cast<char*>(a.psa) - 4, 4);
    EXPECT_EQ(hidden, c.vt);
    // Elements start zeroed.
    const auto* data = static_cast<const unsigned char*>(a.psa->pvData);
    // Three elements of c.size bytes each.
    for (uint32_t i = 0; i < 3 * c.size; ++i) ASSERT_EQ(data[i], 0);
  }
  // Creation of these types is expected to be refused.
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_I4 | VT_BYREF, 0, 1), nullptr);
}

TEST(SafeArray, BoundsAreStoredInReverseAndReadByDimension) {
  const SAFEARRAYBOUND bounds[] = {{2, 1}, {3, -1}, {4, 10}};  // dimension 1, 2, 3
  Array a(SafeArrayCreate(VT_I4, 3, bounds));
  ASSERT_NE(a.psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(a.psa), 3u);
  // rgsabound[0] holds dimension 3 and rgsabound[2] holds dimension 1.
  EXPECT_EQ(a.psa->rgsabound[0].lLbound, 10);  // the last dimension comes first
  EXPECT_EQ(a.psa->rgsabound[2].lLbound, 1);
  const int32_t lower[] = {1, -1, 10}, upper[] = {2, 1, 13};
  for (uint32_t dim = 1; dim <= 3; ++dim) {
    SCOPED_TRACE(dim);
    int32_t lb = 0, ub = 0;
    ASSERT_EQ(SafeArrayGetLBound(a.psa, dim, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(a.psa, dim, &ub), S_OK);
    EXPECT_EQ(lb, lower[dim - 1]);
    EXPECT_EQ(ub, upper[dim - 1]);
  }
  int32_t b;
  EXPECT_EQ(SafeArrayGetLBound(a.psa, 0, &b), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(a.psa, 4, &b), DISP_E_BADINDEX);

  // Index vectors give dimension 1 first; dimension 1 varies fastest.
  const int32_t at[] = {2, 0, 12};
  const int32_t value = 77;
  ASSERT_EQ(SafeArrayPutElement(a.psa, at, &value), S_OK);
  const auto* data = static_cast<const int32_t*>(a.psa->pvData);
  // For {2, 0, 12}, the zero-based offsets are 1, 1 and 2, and the strides are 1, 2 and 2*3=6, so
  // the element sits at 1 + 2 + 12 = 15.
  EXPECT_EQ(data[1 + 2 * 1 + (2 * 3) * 2], 77);

  // Each index vector steps one past either end of a single dimension; the valid ranges are 1..2,
  // -1..1 and 10..13.
  const int32_t outside[][3] = {{0, 0, 10}, {3, 0, 10}, {1, -2, 10}, {1, 2, 10}, {1, 0, 14}};
  for (const auto& idx : outside) {
    int32_t got;
    EXPECT_EQ(SafeArrayGetElement(a.psa, idx, &got), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayPutElement(a.psa, idx, &value), DISP_E_BADINDEX);
  }
}

TEST(SafeArray, OversizedOrInvalidShapesAreRefused) {
  const SAFEARRAYBOUND huge[] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
  // After the first dimension the count is 0xFFFFFFFF, which is past the cap of 2^40 divided by
  // the next 0xFFFFFFFF, so the size check refuses it.
  EXPECT_EQ(SafeArrayCreate(VT_I4, 2, huge), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 0xFFFFFFFFu), nullptr);
  // An upper bound past INT32_MAX could not be reported.
  EXPECT_EQ(SafeArrayCreateVector(VT_UI1, INT32_MAX, 2), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 0, huge), nullptr);
  EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
  Array empty(SafeArrayCreateVector(VT_I4, 5, 0));
  ASSERT_NE(empty.psa, nullptr);
  int32_t ub;
  ASSERT_EQ(SafeArrayGetUBound(empty.psa, 1, &ub), S_OK);
  // The upper bound is 5 + 0 - 1, one below the lower bound.
  EXPECT_EQ(ub, 4);
  // An empty dimension accepts any lower bound, the lowest included.
  for (int32_t lower : {INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(lower);
    Array none(SafeArrayCreateVector(VT_BSTR, lower, 0));
    ASSERT_NE(none.psa, nullptr);
    int32_t lb = 0;
    ASSERT_EQ(SafeArrayGetLBound(none.psa, 1, &lb), S_OK);
    EXPECT_EQ(lb, lower);
    // The zero-length second dimension makes the element count zero and skips that dimension's
    // upper-bound check.
    const SAFEARRAYBOUND bounds[] = {{2, 0}, {0, lower}};
    Array grid(SafeArrayCreate(VT_I4, 2, bounds));
    EXPECT_NE(grid.psa, nullptr);
  }
}

TEST(SafeArray, LocksGuardDestroy) {
  // Kept as a raw pointer so the test can call destroy itself while the array is still locked.
  SAFEARRAY* psa = SafeArrayCreateVector(VT_R8, 0, 4);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  EXPECT_EQ(data, psa->pvData);
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  // One lock comes from AccessData and one from Lock.
  EXPECT_EQ(psa->cLocks, 2u);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  // The count is already zero, so the unlock fails and the count stays at zero.
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, ElementsAreCopiedInAndOut) {
  // BSTR: put and get both copy.
  Array strings(SafeArrayCreateVector(VT_BSTR, 0, 2));
  const int32_t i0 = 0, i1 = 1;
  BSTR hello = SysAllocString(u"hello");
  ASSERT_EQ(SafeArrayPutElement(strings.psa, &i0, hello), S_OK);
  // The second put frees the first copy before storing the new one.
  ASSERT_EQ(SafeArrayPutElement(strings.psa, &i0, hello), S_OK);  // replaces, no leak
  EXPECT_NE(static_cast<BSTR*>(strings.psa->pvData)[0], hello);
  SysFreeString(hello);
  // BSTRs are passed by value, so a null pointer stores an empty element instead of being
  // rejected.
  ASSERT_EQ(SafeArrayPutElement(strings.psa, &i1, nullptr), S_OK);
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(strings.psa, &i0, &got), S_OK);
  EXPECT_EQ(kx::AsView(got), u"hello");
  SysFreeString(got);

  // IUnknown: references are added and dropped.
  CountingUnknown unk;
  {
    Array objects(SafeArrayCreateVector(VT_UNKNOWN, 0, 1));
    ASSERT_EQ(SafeArrayPutElement(objects.psa, &i0, &unk), S_OK);
    // The put adds one reference to the object's own, and the get below adds a third.
    EXPECT_EQ(unk.refs, 2u);
    IUnknown* out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(objects.psa, &i0, &out), S_OK);
    EXPECT_EQ(out, &unk);
    EXPECT_EQ(unk.refs, 3u);
    out->Release();
  }
  // Destroying the array released its reference through ClearElements.
  EXPECT_EQ(unk.refs, 1u);

  // VARIANT: deep copies.
  Array variants(SafeArrayCreateVector(VT_VARIANT, 0, 1));
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"inside");
  ASSERT_EQ(SafeArrayPutElement(variants.psa, &i0, &v), S_OK);
  // This frees only the caller's string, because the put deep-copied the VARIANT.
  VariantClear(&v);
  VARIANT out;
  ASSERT_EQ(SafeArrayGetElement(variants.psa, &i0, &out), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(kx::AsView(out.bstrVal), u"inside");
  VariantClear(&out);

  // VARIANTs are passed by address, so null is rejected.
  EXPECT_EQ(SafeArrayPutElement(variants.psa, &i0, nullptr), E_INVALIDARG);
}

TEST(SafeArray, CopyIsDeepAndKeepsShape) {
  CountingUnknown unk;
  {
    const SAFEARRAYBOUND bounds[] = {{2, 0}, {2, 5}};
    Array src(SafeArrayCreate(VT_VARIANT, 2, bounds));
    // With bounds 2x2, the index {1, 6} maps to offset 1 + 2*1 = 3.
    const int32_t a[] = {0, 5}, b[] = {1, 6};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"text");
    ASSERT_EQ(SafeArrayPutElement(src.psa, a, &v), S_OK);
    VariantClear(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = &unk;
    ASSERT_EQ(SafeArrayPutElement(src.psa, b, &v), S_OK);
    EXPECT_EQ(unk.refs, 2u);

    SAFEARRAY* raw = nullptr;
    ASSERT_EQ(SafeArrayCopy(src.psa, &raw), S_OK);
    Array copy(raw);
    // VariantCopy in SafeArrayCopy added the third reference.
    EXPECT_EQ(unk.refs, 3u);
    EXPECT_EQ(copy.psa->fFeatures, src.psa->fFeatures);
    EXPECT_EQ(std::memcmp(copy.psa->rgsabound, src.psa->rgsabound, 2 * sizeof(SAFEARRAYBOUND)), 0);
    VARTYPE vt;
    ASSERT_EQ(SafeArrayGetVartype(copy.psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_VARIANT);
    const auto* s = static_cast<const VARIANT*>(src.psa->pvData);
    const auto* c = static_cast<const VARIANT*>(copy.psa->pvData);
    // The copy's strings are new allocations with the same text.
    EXPECT_NE(c[0].bstrVal, s[0].bstrVal);
    EXPECT_EQ(kx::AsView(c[0].bstrVal), u"text");
  }
  EXPECT_EQ(unk.refs, 1u);  // both arrays released their elements

  // A non-null starting value shows that SafeArrayCopy clears out even when there is nothing to
  // copy.
  SAFEARRAY* raw = reinterpret_cast<SAFEARRAY*>(1);
  EXPECT_EQ(SafeArrayCopy(nullptr, &raw), S_OK);
  EXPECT_EQ(raw, nullptr);
}

}  // namespace
