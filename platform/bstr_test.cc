/*
 * Checks the BSTR block layout and its allocators. Covered are the 4-byte byte length stored just
 * before the text, terminators (including after odd byte lengths), null versus empty strings and
 * zero-filled allocation. Also covered are refusal of lengths above the cap, reallocation from a
 * string's own text, UTF-8 conversion and zero-size task-memory behavior.
 */
#include "kx/bstr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kx/utf.h"

namespace kx {
namespace {

// Reads the prefix straight from memory rather than through SysStringByteLen, so the layout itself
// is checked.
uint32_t StoredLength(BSTR s) {
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<const char*>(s) - 4, 4);
  return n;
}

TEST(BStr, LayoutIsByteLengthThenTerminatedText) {
  BStr s = BStr::Attach(SysAllocString(u"h\u00E9llo"));
  ASSERT_FALSE(s.IsNull());
  // Five UTF-16 units at two bytes each give 10 stored bytes; index 5 is the terminator just past
  // them.
  EXPECT_EQ(StoredLength(s.get()), 10u);
  EXPECT_EQ(SysStringLen(s.get()), 5u);
  EXPECT_EQ(SysStringByteLen(s.get()), 10u);
  EXPECT_EQ(s.get()[5], 0);
  EXPECT_EQ(s.view(), u"h\u00E9llo");
}

TEST(BStr, NullIsEmpty) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  BStr empty;
  EXPECT_EQ(empty.view(), u"");
  EXPECT_EQ(empty.Utf8(), "");
  // An empty string is still a real allocation, distinct from null.
  BStr zero = BStr::Attach(SysAllocString(u""));
  ASSERT_FALSE(zero.IsNull());
  EXPECT_EQ(SysStringLen(zero.get()), 0u);
  EXPECT_EQ(zero.get()[0], 0);
}

TEST(BStr, AllocWithoutTextIsZeroed) {
  // A null source with length 7 gives 14 zero bytes plus the trailer, so indexes 0 through 7 are
  // all zero.
  BStr s = BStr::Attach(SysAllocStringLen(nullptr, 7));
  ASSERT_FALSE(s.IsNull());
  EXPECT_EQ(SysStringLen(s.get()), 7u);
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(s.get()[i], 0) << i;

  // Embedded zeros are kept: the length, not the terminator, is the size.
  BStr embedded = BStr::Attach(SysAllocStringLen(u"a\0b", 3));
  EXPECT_EQ(embedded.view(), std::u16string_view(u"a\0b", 3));
}

TEST(BStr, ByteLenKeepsOddLengthsAndTerminates) {
  // Three bytes give SysStringLen 3 / 2 = 1, while the trailer zeroes bytes 3 to 5.
  BStr s = BStr::Attach(SysAllocStringByteLen("abc", 3));
  ASSERT_FALSE(s.IsNull());
  EXPECT_EQ(SysStringByteLen(s.get()), 3u);
  EXPECT_EQ(SysStringLen(s.get()), 1u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.get());
  EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
  EXPECT_EQ(bytes[3], 0);
  EXPECT_EQ(s.get()[2], 0);  // a whole zero OLECHAR after the odd byte
  // Unit 1 holds 'c' and a zero byte, so it is non-zero, and counting stops at unit 2, giving 2.
  EXPECT_EQ(Utf16Length(s.get()), 2u);
}

TEST(BStr, HugeLengthsFailInsteadOfWrapping) {
  // Each unit count, doubled, exceeds the byte cap, so SysAllocStringLen returns null without
  // allocating.
  constexpr uint32_t kLengths[] = {UINT32_MAX, UINT32_MAX - 1, 0x80000000u, 0x7FFFFFFFu};
  for (uint32_t n : kLengths) {
    SCOPED_TRACE(n);
    EXPECT_EQ(SysAllocStringLen(nullptr, n), nullptr);
  }
  // Each byte length is above the cap, so Allocate returns null before computing a block size.
  constexpr uint32_t kByteLengths[] = {UINT32_MAX, UINT32_MAX - 2, UINT32_MAX - 6, 0x80000000u};
  for (uint32_t n : kByteLengths) {
    SCOPED_TRACE(n);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, n), nullptr);
  }
}

TEST(BStr, ReAllocAcceptsItsOwnText) {
  BSTR s = SysAllocString(u"hello world");
  // s + 6 points into s itself at "world"; the copy is made before the old block is freed.
  ASSERT_TRUE(SysReAllocString(&s, s + 6));
  EXPECT_EQ(std::u16string_view(s, SysStringLen(s)), u"world");
  // A null text frees the string and leaves null while still reporting success; a null BSTR*
  // reports failure.
  ASSERT_TRUE(SysReAllocString(&s, nullptr));
  EXPECT_EQ(s, nullptr);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(BStr, Utf8Conversions) {
  BStr s(std::string_view("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_EQ(s.view(), u"caf\u00E9 \U0001F600");
  EXPECT_EQ(s.Utf8(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  BStr lone = BStr::Attach(SysAllocStringLen(u"\xD800", 1));
  // A lone high surrogate has no code point, so conversion yields U+FFFD.
  EXPECT_EQ(lone.Utf8(), "\xEF\xBF\xBD");
  BStr moved(std::move(s));
  EXPECT_TRUE(s.IsNull());
  EXPECT_EQ(moved.view(), u"caf\u00E9 \U0001F600");
}

TEST(BStr, TaskMemoryZeroSizes) {
  // Zero-size requests still give distinct non-null blocks.
  void* a = CoTaskMemAlloc(0);
  void* b = CoTaskMemAlloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  a = CoTaskMemRealloc(a, 64);
  ASSERT_NE(a, nullptr);
  std::memset(a, 1, 64);
  // Reallocating to 0 frees the block (the leak checker would see it kept)
  // and gives null; a null block is allocated afresh.
  EXPECT_EQ(CoTaskMemRealloc(a, 0), nullptr);
  void* c = CoTaskMemRealloc(nullptr, 0);
  EXPECT_NE(c, nullptr);
  CoTaskMemFree(c);
  CoTaskMemFree(b);
  CoTaskMemFree(nullptr);
}

}  // namespace
}  // namespace kx
