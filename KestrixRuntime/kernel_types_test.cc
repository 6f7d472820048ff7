/*
 * Checks the type-code table and the value path KxValueToVariant → ConvertToStorage →
 * StorageToKxValue, for floats, int64 and VARIANT references.
 */
#include "kernel_types.h"

#include <gtest/gtest.h>

#include "kx/utf.h"

namespace kxrt {
namespace {

TEST(KernelTypesTest, EveryKernelTypeHasAStorage) {
  const struct {
    uint32_t type;
    VARTYPE vt;
  } cases[] = {
      {12, VT_EMPTY}, {265, VT_BSTR}, {266, VT_BSTR}, {295, VT_R4},  {296, VT_R8},
      {297, VT_R8},   {305, VT_I1},   {306, VT_I1},   {307, VT_I2},  {310, VT_I4},
      {311, VT_I8},   {356, VT_UI2},  {357, VT_UI4},  {370, VT_UI1}, {371, VT_UI2},
      {374, VT_UI4},  {375, VT_UI8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Preset to an impossible value so the check proves StorageVt wrote the result.
    VARTYPE vt = 0xFFFF;
    ASSERT_TRUE(StorageVt(c.type, &vt));
    EXPECT_EQ(vt, c.vt);
  }
  VARTYPE vt;
  // 308 lies between supported codes but has no storage.
  EXPECT_FALSE(StorageVt(308, &vt));
}

TEST(KernelTypesTest, ValuesRoundTripThroughStorage) {
  struct Case {
    uint32_t type;
    KXVALUE in;
  };
  KXVALUE f32{}, f64{}, i64{};
  f32.type = KXT_FLOAT32;
  f32.f32 = 1.5f;
  f64.type = KXT_FLOAT64;
  f64.f64 = -2.25;
  i64.type = KXT_INT64;
  i64.i64 = -9000000000LL;
  // Each value goes in as a KXVALUE, is stored under its own type and must come back
  // bit-identical.
  for (const KXVALUE& in : {f32, f64, i64}) {
    SCOPED_TRACE(in.type);
    Variant v, stored;
    ASSERT_EQ(KxValueToVariant(in, nullptr, &v), S_OK);
    ASSERT_EQ(ConvertToStorage(in.type, v.ref(), &stored), S_OK);
    KXVALUE out;
    StorageToKxValue(in.type, stored.ref(), &out, nullptr);
    EXPECT_EQ(out.type, in.type);
    EXPECT_EQ(out.u64, in.u64);  // the same 8 bytes, upper ones zero for float32
  }
}

TEST(KernelTypesTest, VariantValuesAreCopiedAndPointedAt) {
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  src.bstrVal = SysAllocString(u"12.5");
  KXVALUE in{};
  in.type = KXT_VARIANT_REF;
  in.pvar = &src;
  Variant v, asDouble, asVariant;
  ASSERT_EQ(KxValueToVariant(in, nullptr, &v), S_OK);
  // Clearing the source right after conversion shows that v holds its own copy of the string.
  VariantClear(&src);  // the kernel keeps its own copy
  // The string "12.5" is parsed by VariantChangeType into a double.
  ASSERT_EQ(ConvertToStorage(KXT_FLOAT64, v.ref(), &asDouble), S_OK);
  EXPECT_EQ(asDouble.ref().dblVal, 12.5);
  ASSERT_EQ(ConvertToStorage(KXT_VARIANT_REF, v.ref(), &asVariant), S_OK);
  KXVALUE out;
  StorageToKxValue(KXT_VARIANT_REF, asVariant.ref(), &out, nullptr);
  ASSERT_NE(out.pvar, nullptr);
  EXPECT_EQ(out.pvar->vt, VT_BSTR);
  EXPECT_EQ(kx::AsView(out.pvar->bstrVal), u"12.5");
  EXPECT_EQ(ConvertToStorage(KXT_INT32, v.ref(), &asDouble), S_OK);  // "12.5" rounds
}

}  // namespace
}  // namespace kxrt
