#include "value_change_block.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kernel_types.h"
#include "kx/utf.h"

namespace kxrt {
namespace {

// Reads a block the way a receiver does: records, then strings and
// VARIANTs at the offsets counted from the end of the records.
struct Decoded {
  int32_t handle;
  uint32_t type;
  int64_t number;
  uint64_t offset;
  std::u16string text;  // a string, or the text of a VT_BSTR VARIANT
  VARTYPE vt;           // type 12
  int64_t bits;         // type 12: the VARIANT's 8 value bytes
};

std::u16string Text16(const uint8_t* p) {
  std::u16string s;
  for (;; p += 2) {
    char16_t c;
    std::memcpy(&c, p, 2);
    if (!c) break;
    s += c;
  }
  return s;
}

std::vector<Decoded> Decode(const std::vector<uint8_t>& block, size_t count) {
  std::vector<Decoded> out;
  const uint8_t* strings = block.data() + count * kBlockRecordSize;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* rec = block.data() + i * kBlockRecordSize;
    Decoded d{};
    std::memcpy(&d.handle, rec, 4);
    std::memcpy(&d.type, rec + 8, 4);
    std::memcpy(&d.number, rec + 16, 8);
    d.offset = static_cast<uint64_t>(d.number);
    if (d.type == KXT_STRING8) {
      d.text = kx::Utf8ToUtf16(reinterpret_cast<const char*>(strings + d.offset));
    } else if (d.type == KXT_STRING16) {
      d.text = Text16(strings + d.offset);
    } else if (d.type == KXT_VARIANT_REF) {
      std::memcpy(&d.vt, strings + d.offset, sizeof d.vt);
      std::memcpy(&d.bits, strings + d.offset + 8, sizeof d.bits);
      if (d.vt == VT_BSTR) d.text = Text16(strings + d.bits);
    }
    out.push_back(d);
  }
  return out;
}

Variant Bstr(const char16_t* s) {
  Variant v;
  v.get()->vt = VT_BSTR;
  v.get()->bstrVal = SysAllocString(s);
  return v;
}

TEST(ValueChangeBlockTest, RecordsThenStringsAtOffsetsFromTheRecordEnd) {
  Variant number;
  number.get()->vt = VT_I4;
  number.get()->lVal = -42;
  Variant real;
  real.get()->vt = VT_R8;
  real.get()->dblVal = 0.5;
  std::vector<BlockRecord> records = {
      MakeBlockRecord(3, KXT_INT32, number.ref()),
      MakeBlockRecord(4, KXT_STRING8, Bstr(u"abc").ref()),
      MakeBlockRecord(5, KXT_STRING16, Bstr(u"Grüße").ref()),
      MakeBlockRecord(6, KXT_VARIANT_REF, Bstr(u"x").ref()),
      MakeBlockRecord(7, KXT_VARIANT_REF, real.ref()),
  };
  std::vector<uint8_t> block = BuildValueChangeBlock(records);
  // 5 records; "abc\0" (4 bytes); "Grüße\0" (12 bytes); VARIANT at 16 (16
  // bytes) and its "x\0" (4 bytes); VARIANT at 40 (16 bytes).
  ASSERT_EQ(block.size(), 5 * 24 + 4 + 12 + 16 + 4 + 4 + 16);
  for (size_t i = 0; i < records.size(); ++i) {
    uint32_t unused;
    std::memcpy(&unused, block.data() + i * 24 + 4, 4);
    EXPECT_EQ(unused, 0u);
  }
  std::vector<Decoded> d = Decode(block, records.size());
  EXPECT_EQ(d[0].handle, 3);
  EXPECT_EQ(d[0].type, KXT_INT32);
  EXPECT_EQ(d[0].number, -42);
  EXPECT_EQ(d[1].type, KXT_STRING8);
  EXPECT_EQ(d[1].offset, 0u);
  EXPECT_EQ(d[1].text, u"abc");
  EXPECT_EQ(d[2].type, KXT_STRING16);
  EXPECT_EQ(d[2].offset, 4u);
  EXPECT_EQ(d[2].text, u"Grüße");
  // A VARIANT variable travels as its VARIANT, at a multiple of 8.
  EXPECT_EQ(d[3].type, KXT_VARIANT_REF);
  EXPECT_EQ(d[3].offset, 16u);
  EXPECT_EQ(d[3].vt, VT_BSTR);
  EXPECT_EQ(d[3].bits, 32);  // its text right after it
  EXPECT_EQ(d[3].text, u"x");
  EXPECT_EQ(d[4].type, KXT_VARIANT_REF);
  EXPECT_EQ(d[4].offset, 40u);
  EXPECT_EQ(d[4].vt, VT_R8);
  double half;
  std::memcpy(&half, &d[4].bits, 8);
  EXPECT_EQ(half, 0.5);
}

// A VARIANT that holds no value of its own (an array, an object) goes as
// its text; the integer types keep their VARIANT type.
TEST(ValueChangeBlockTest, VariantsTheBlockCannotCarryGoAsText) {
  Variant array;
  array.get()->vt = VT_ARRAY | VT_UI1;
  array.get()->parray = SafeArrayCreateVector(VT_UI1, 0, 2);
  Variant big;
  big.get()->vt = VT_I8;
  big.get()->llVal = int64_t{1} << 40;
  std::vector<uint8_t> block = BuildValueChangeBlock(
      {MakeBlockRecord(1, KXT_VARIANT_REF, array.ref()),
       MakeBlockRecord(2, KXT_VARIANT_REF, big.ref())});
  std::vector<Decoded> d = Decode(block, 2);
  EXPECT_EQ(d[0].type, KXT_VARIANT_REF);
  EXPECT_EQ(d[0].vt, VT_BSTR);
  EXPECT_EQ(d[0].text, VariantText(array.ref()));
  EXPECT_EQ(d[1].type, KXT_VARIANT_REF);
  EXPECT_EQ(d[1].vt, VT_I8);
  EXPECT_EQ(d[1].bits, int64_t{1} << 40);
  EXPECT_EQ(d[1].offset % 8, 0u);
}

TEST(ValueChangeBlockTest, VariantHoldsAByteArray) {
  std::vector<uint8_t> bytes(24, 7);
  VARIANT v;
  ASSERT_EQ(BlockToVariant(bytes, &v), S_OK);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
  ASSERT_EQ(v.parray->rgsabound[0].cElements, 24u);
  EXPECT_EQ(static_cast<uint8_t*>(v.parray->pvData)[23], 7);
  VariantClear(&v);
}

}  // namespace
}  // namespace kxrt
