/*
 * Checks integer reading by type code, conversion of referenced VARIANTs, and that values copied
 * by CopyKernelValue keep their content after the originals change until ClearKernelValue frees
 * them. The table cases set bits above each type's width, so the expected results show which bits
 * a type code reads and whether it sign- or zero-extends.
 */
#include "runtime/kernel_value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kx/bstr.h"

namespace kxls {
namespace {

KXVALUE Value(uint32_t type, uint64_t bits) {
  KXVALUE v{};
  v.type = type;
  v.u64 = bits;
  return v;
}

TEST(KernelValue, IntegerReadingByTypeCode) {
  struct Case {
    uint32_t type;
    uint64_t bits;
    bool convertible;
    int32_t expected;
  };
  // Worked cases: 305 with 0x80 gives -128, sign-extended from the low byte; 371 with 0x18000
  // gives 32768, zero-extended from 16 bits; 357 with 0x100000005 gives 5, the upper half ignored;
  // type 12 with no VARIANT and unknown types do not convert.
  constexpr Case cases[] = {
      {305, 0x80, true, -128},
      {306, 0xFFFFFF7F, true, 127},  // only the low byte counts
      {306, 0x1FF, true, -1},
      {307, 0x18000, true, -32768},
      {310, 0xFFFFFFFF, true, -1},
      {357, 0x100000005, true, 5},
      {374, 0x7FFFFFFF, true, 0x7FFFFFFF},
      {356, 0xFFFF, true, 65535},
      {371, 0x18000, true, 32768},
      {370, 0x1FF, true, 255},
      {265, 0, false, 0},
      {266, 0, false, 0},
      {12, 0, false, 0},  // no VARIANT referenced
      {0, 1, false, 0},
      {311, 1, false, 0},
      {999, 1, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " bits 0x" << std::hex << c.bits);
    int32_t n = 12345;
    EXPECT_EQ(KernelValueToInt(Value(c.type, c.bits), &n), c.convertible);
    if (c.convertible) {
      EXPECT_EQ(n, c.expected);
    }
  }
}

TEST(KernelValue, ReferencedVariantConvertsToInteger) {
  struct Case {
    const char* name;
    VARIANT v;
    bool convertible;
    int32_t expected;
  };
  VARIANT i2{}, r8{}, text{}, bad{};
  i2.vt = VT_I2;
  i2.iVal = -7;
  r8.vt = VT_R8;
  // 41.6 becomes 42 because VariantChangeType rounds rather than truncates.
  r8.dblVal = 41.6;
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(u"17");
  bad.vt = VT_BSTR;
  bad.bstrVal = SysAllocString(u"seventeen");
  const Case cases[] = {
      {"VT_I2", i2, true, -7},
      {"VT_R8", r8, true, 42},
      {"numeric text", text, true, 17},
      {"other text", bad, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT v = c.v;
    KXVALUE value{};
    value.type = KXT_VARIANT_REF;
    value.pvar = &v;
    int32_t n = 0;
    EXPECT_EQ(KernelValueToInt(value, &n), c.convertible);
    if (c.convertible) {
      EXPECT_EQ(n, c.expected);
    }
  }
  // The cases hold member-wise copies of text and bad, so each BSTR is freed once, here.
  VariantClear(&text);
  VariantClear(&bad);
}

TEST(KernelValue, CopyOwnsItsDataUntilCleared) {
  char text8[] = "eight";
  char16_t text16[] = u"sixteen";
  VARIANT referenced;
  VariantInit(&referenced);
  referenced.vt = VT_BSTR;
  referenced.bstrVal = SysAllocString(u"inside");

  // The INT32 value carries bits in its upper half as well; the copy must match it byte for byte.
  KXVALUE s8{}, s16{}, var{}, i32 = Value(KXT_INT32, 0xAABBCCDD11223344);
  s8.type = KXT_STRING8;
  s8.str8 = text8;
  s16.type = KXT_STRING16;
  s16.str16 = text16;
  var.type = KXT_VARIANT_REF;
  var.pvar = &referenced;

  KXVALUE c8, c16, cvar, ci32;
  ASSERT_TRUE(CopyKernelValue(s8, &c8));
  ASSERT_TRUE(CopyKernelValue(s16, &c16));
  ASSERT_TRUE(CopyKernelValue(var, &cvar));
  ASSERT_TRUE(CopyKernelValue(i32, &ci32));
  // The originals go away; the copies keep their content.
  std::memset(text8, 'x', sizeof(text8) - 1);
  text16[0] = u'X';
  // Frees the original BSTR, so the copy's "inside" must be a string of its own.
  VariantClear(&referenced);

  EXPECT_STREQ(c8.str8, "eight");
  EXPECT_EQ(std::u16string(c16.str16), u"sixteen");
  ASSERT_EQ(cvar.pvar->vt, VT_BSTR);
  EXPECT_EQ(std::u16string(cvar.pvar->bstrVal), u"inside");
  EXPECT_EQ(std::memcmp(&ci32, &i32, sizeof(KXVALUE)), 0);

  // Null strings and references copy as null.
  KXVALUE nul{}, cnul;
  nul.type = KXT_STRING8;
  ASSERT_TRUE(CopyKernelValue(nul, &cnul));
  EXPECT_EQ(cnul.str8, nullptr);

  // Every clear, of a pointer type or not, leaves type and payload at 0.
  for (KXVALUE* v : {&c8, &c16, &cvar, &ci32, &cnul}) {
    ClearKernelValue(v);  // LeakSanitizer checks that nothing stays behind
    EXPECT_EQ(v->type, 0u);
    EXPECT_EQ(v->u64, 0u);
  }
}

}  // namespace
}  // namespace kxls
