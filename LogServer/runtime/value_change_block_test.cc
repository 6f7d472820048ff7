/*
 * Builds blocks with ValueBlock in memory of exactly their size, so AddressSanitizer reports any
 * byte read past the end. Decodes them and checks handles, values and string pointers, VARIANT
 * copies and the refusal of values that leave the block. Also checks record counts against short
 * blocks and the byte size of SAFEARRAYs.
 */
#include "runtime/value_change_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/testing/value_block.h"

namespace kxls {
namespace {

using kxtest::ValueBlock;

TEST(ValueChangeBlock, DecodesRecordsAndTurnsStringOffsetsIntoPointers) {
  ValueBlock b;
  // Four records take 96 bytes, then the data: "abc\0" at offset 0, "xyz" at the even offset 4,
  // and the empty string at 12.
  b.Record(5, KXT_INT32, 7).String8(6, "abc").String16(7, u"xyz").String8(8, "");
  size_t size;
  auto data = b.Exact(&size);
  const ValueChangeBlock block(data.get(), size, 4);
  ASSERT_EQ(block.records(), 4);

  LONG handle;
  KXVALUE v;
  ASSERT_TRUE(block.Read(0, &handle, &v));
  EXPECT_EQ(handle, 5);
  EXPECT_EQ(v.type, KXT_INT32);
  EXPECT_EQ(v.i32, 7);
  ASSERT_TRUE(block.Read(1, &handle, &v));
  EXPECT_EQ(handle, 6);
  // Offset 0 of the data is the first byte after the four records.
  EXPECT_EQ(v.str8, reinterpret_cast<const char*>(data.get() + 4 * 24));
  EXPECT_STREQ(v.str8, "abc");
  ASSERT_TRUE(block.Read(2, &handle, &v));
  EXPECT_EQ(handle, 7);
  EXPECT_EQ(std::u16string(v.str16), u"xyz");
  ASSERT_TRUE(block.Read(3, &handle, &v));
  EXPECT_STREQ(v.str8, "");
  // Index 4 is the first past records(), and -1 is below 0; both are refused before any byte is
  // read.
  EXPECT_FALSE(block.Read(4, &handle, &v));
  EXPECT_FALSE(block.Read(-1, &handle, &v));
}

// A VARIANT (12) travels in the data: copied out, a VT_BSTR's text into a
// BSTR of its own, and value->pvar points at the copy.
TEST(ValueChangeBlock, CopiesVariantsOutOfTheData) {
  VARIANT number, real, text;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = -5;
  VariantInit(&real);
  real.vt = VT_R8;
  real.dblVal = 2.5;
  text.vt = VT_BSTR;
  // Non-ASCII text checks that UTF-16 units survive the trip through the block.
  text.bstrVal = SysAllocString(u"Grüße");
  ValueBlock b;
  // The 8-bit string takes 2 bytes, so the first VARIANT is padded to offset 8; each later VARIANT
  // is padded to a multiple of 8 again.
  b.String8(1, "x").Variant(2, number).Variant(3, text).Variant(4, real);
  // The builder already holds the text as bytes, so the BSTR can go before the block is read.
  SysFreeString(text.bstrVal);
  size_t size;
  auto data = b.Exact(&size);
  const ValueChangeBlock block(data.get(), size, 4);

  VARIANT copy;
  VariantInit(&copy);
  LONG handle;
  KXVALUE v;
  // Without a VARIANT to copy into, a type-12 record is refused.
  EXPECT_FALSE(block.Read(1, &handle, &v)) << "a VARIANT needs a place to go";
  ASSERT_TRUE(block.Read(1, &handle, &v, &copy));
  EXPECT_EQ(handle, 2);
  EXPECT_EQ(v.type, KXT_VARIANT_REF);
  ASSERT_EQ(v.pvar, &copy);
  EXPECT_EQ(copy.vt, VT_I4);
  EXPECT_EQ(copy.lVal, -5);
  ASSERT_TRUE(block.Read(2, &handle, &v, &copy));
  ASSERT_EQ(copy.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(copy.bstrVal, SysStringLen(copy.bstrVal)), u"Grüße");
  // The copied text is a fresh allocation, not a pointer into the block's bytes.
  EXPECT_TRUE(copy.bstrVal < reinterpret_cast<BSTR>(data.get()) ||
              copy.bstrVal >= reinterpret_cast<BSTR>(data.get() + size))
      << "the text must outlive the block";
  ASSERT_TRUE(block.Read(3, &handle, &v, &copy));  // the BSTR before is freed
  EXPECT_EQ(copy.vt, VT_R8);
  EXPECT_EQ(copy.dblVal, 2.5);
  VariantClear(&copy);
}

// Bytes of a VARIANT of the given type whose 8 value bytes are bits.
std::string VariantBytes(VARTYPE vt, uint64_t bits) {
  // The type goes in the first two bytes and the value bits at byte 8, as in a VARIANT.
  std::string bytes(16, '\0');
  std::memcpy(bytes.data(), &vt, sizeof vt);
  std::memcpy(bytes.data() + 8, &bits, sizeof bits);
  return bytes;
}

// Values that point outside the block, or cannot be checked, are refused;
// AddressSanitizer would report any look at a byte past the block.
TEST(ValueChangeBlock, RefusesValuesThatLeaveTheBlock) {
  struct Case {
    const char* name;
    ValueBlock block;
  };
  // Each case has one record of its own and fails one check. For example, 3 data bytes with offset
  // 4 start past the data; "a\0b" leaves one stray byte that cannot hold a 2-byte terminator; 15
  // bytes cannot hold a VARIANT; and offset ~0 - 8 would wrap if added.
  const Case cases[] = {
      {"8-bit offset past the data", ValueBlock().Record(1, KXT_STRING8, 4).Data("abc")},
      {"8-bit offset far away", ValueBlock().Record(1, KXT_STRING8, ~uint64_t{0}).Data("a")},
      {"8-bit without terminator", ValueBlock().Record(1, KXT_STRING8, 0).Data("abc")},
      {"8-bit without string data", ValueBlock().Record(1, KXT_STRING8, 0)},
      {"16-bit odd offset", ValueBlock().Record(1, KXT_STRING16, 1).Data(std::string(4, '\0'))},
      {"16-bit without terminator",
       ValueBlock().Record(1, KXT_STRING16, 0).Data(std::string_view("a\0b", 3))},
      {"16-bit offset far away",
       ValueBlock().Record(1, KXT_STRING16, uint64_t{1} << 62).Data(std::string(2, '\0'))},
      {"VARIANT past the data", ValueBlock().Record(1, KXT_VARIANT_REF, 0x1000)},
      {"VARIANT cut by the end",
       ValueBlock().Record(1, KXT_VARIANT_REF, 0).Data(VariantBytes(VT_I4, 1).substr(0, 15))},
      {"VARIANT offset far away",
       ValueBlock().Record(1, KXT_VARIANT_REF, ~uint64_t{0} - 8).Data(VariantBytes(VT_I4, 1))},
      {"VARIANT holding an object",
       ValueBlock().Record(1, KXT_VARIANT_REF, 0).Data(VariantBytes(VT_UNKNOWN, 0x1000))},
      {"VARIANT holding a reference",
       ValueBlock().Record(1, KXT_VARIANT_REF, 0).Data(VariantBytes(VT_BYREF | VT_I4, 0x1000))},
      {"VARIANT holding an array",
       ValueBlock().Record(1, KXT_VARIANT_REF, 0).Data(VariantBytes(VT_ARRAY | VT_UI1, 0x1000))},
      {"VARIANT holding a nested VARIANT",
       ValueBlock().Record(1, KXT_VARIANT_REF, 0).Data(VariantBytes(VT_VARIANT, 0))},
      {"VARIANT text past the data",
       ValueBlock().Record(1, KXT_VARIANT_REF, 0).Data(VariantBytes(VT_BSTR, 16))},
      {"VARIANT text without terminator",
       ValueBlock().Record(1, KXT_VARIANT_REF, 0).Data(VariantBytes(VT_BSTR, 16) + "a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t size;
    auto data = c.block.Exact(&size);
    const ValueChangeBlock block(data.get(), size, 1);
    ASSERT_EQ(block.records(), 1);
    LONG handle;
    KXVALUE v;
    VARIANT copy;
    VariantInit(&copy);
    EXPECT_FALSE(block.Read(0, &handle, &v, &copy));
    // A refused record leaves the caller's VARIANT empty, since it is only replaced on success.
    EXPECT_EQ(copy.vt, VT_EMPTY);
  }
}

// A count that promises more than the block holds: the records that are
// there are read, and the string data (after all announced records) is gone.
TEST(ValueChangeBlock, CountBeyondTheDataReadsOnlyWholeRecords) {
  struct Case {
    const char* name;
    LONG count;
    size_t cut;  // bytes removed from the end
    LONG expected;
  };
  constexpr Case cases[] = {
      {"as announced", 3, 0, 3},   {"count too large", 9, 0, 3},
      {"last record cut", 3, 1, 2}, {"huge count", 0x7FFFFFFF, 0, 3},
      {"count 0", 0, 0, 0},         {"negative count", -4, 0, 0},
  };
  ValueBlock b;
  // Two 24-byte integer records plus a string record make 72 bytes, followed by one byte of string
  // data: the empty string's terminator.
  b.Record(1, KXT_INT32, 1).Record(2, KXT_INT32, 2).String8(3, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t size;
    auto data = b.Exact(&size);
    // Without the terminator the block is exactly 72 bytes; a cut of 1 leaves 71, in which only 2
    // whole records fit.
    size -= 1 + c.cut;  // the string's terminator, then the cut
    const ValueChangeBlock block(data.get(), size, c.count);
    EXPECT_EQ(block.records(), c.expected);
    LONG handle;
    KXVALUE v;
    // Only the two integer records are read back; the third, a string record, is checked below.
    for (LONG i = 0; i < c.expected && i < 2; ++i) {
      ASSERT_TRUE(block.Read(i, &handle, &v));
      EXPECT_EQ(handle, i + 1);
    }
    // The string record: the terminator is cut off in every case.
    if (c.expected == 3) {
      // The data would begin at 72, which is the block's end, so the string offset is refused.
      EXPECT_FALSE(block.Read(2, &handle, &v));
    }
  }
}

TEST(ValueChangeBlock, ByteSizeOfArrays) {
  // The SAFEARRAYBOUND pairs are element count, then lower bound; the bound of 1 does not change
  // the size.
  SAFEARRAYBOUND bounds[2] = {{3, 0}, {5, 1}};
  SAFEARRAY* two = SafeArrayCreate(VT_I4, 2, bounds);
  SAFEARRAY* one = SafeArrayCreateVector(VT_UI1, 0, 48);
  // 3 × 5 elements of 4-byte VT_I4 give 60 bytes; a lower bound does not count.
  EXPECT_EQ(SafeArrayByteSize(two), 3u * 5u * 4u);
  EXPECT_EQ(SafeArrayByteSize(one), 48u);
  // A null array has no data and yields 0 instead of a read.
  EXPECT_EQ(SafeArrayByteSize(nullptr), 0u);
  SafeArrayDestroy(two);
  SafeArrayDestroy(one);
}

}  // namespace
}  // namespace kxls
