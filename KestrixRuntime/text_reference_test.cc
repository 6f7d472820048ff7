/*
 * Checks reference resolution against an in-memory table of five numbered texts and three keys.
 * The cases cover literal and resolved parameters, missing inserts, one-level resolution, "%%" and
 * "!s!" formats, unknown heads and non-references. The key lookup resolves through the number
 * lookup. Each case starts with the output set to "junk", so every path is also shown to overwrite
 * or clear it.
 */
#include "text_reference.h"

#include <gtest/gtest.h>

#include <map>

#include "kx/utf.h"

namespace kxrt {
namespace {

TEST(TextReferenceTest, ResolvesHeadsParametersAndInserts) {
  const std::map<LONG, std::u16string> byId = {
      {1, u"Hello %1 and %2"}, {2, u"World"},  {3, u"Nested %1"},
      {4, u"DB: %1!s!"},       {5, u"100%% %1"},
  };
  const std::map<std::u16string, LONG> keys = {{u"GREET", 1}, {u"W", 2}, {u"NESTED", 3}};
  TextById id = [&](LONG n, std::u16string* t) {
    auto it = byId.find(n);
    if (it == byId.end()) return false;
    *t = it->second;
    return true;
  };
  TextByKey key = [&](std::u16string_view k, std::u16string* t) {
    auto it = keys.find(std::u16string(k));
    // Keys compare exactly here, unlike in the catalog; the cases only use exact keys.
    return it != keys.end() && id(it->second, t);
  };
  // "$1|$a|b|$c" shows a plain "|" staying inside a parameter, and "$abc" fails the digit check
  // and comes back unchanged.
  const struct {
    const char16_t* text;
    HRESULT hr;
    const char16_t* result;
  } cases[] = {
      {u"plain text", S_OK, u"plain text"},
      {u"$1|$A|$B", S_OK, u"Hello A and B"},
      {u"$1|$$2|$@W", S_OK, u"Hello World and World"},
      {u"@GREET|$x", S_OK, u"Hello x and "},       // missing parameter is empty
      {u"$1", S_OK, u"Hello  and "},
      {u"$1|$$3|$@NESTED", S_OK, u"Hello Nested %1 and Nested %1"},  // one level only
      {u"$1|$$99|$@NOPE", S_OK, u"Hello $99 and @NOPE"},  // unknown parameters stay
      {u"$1|$a|b|$c", S_OK, u"Hello a|b and c"},
      {u"$4|$D:\\x.KXL", S_OK, u"DB: D:\\x.KXL"},
      {u"$5|$sure", S_OK, u"100% sure"},
      {u"$99", S_FALSE, u""},
      {u"@NOPE|$x", S_FALSE, u""},
      {u"$abc", S_OK, u"$abc"},  // not a reference
      {u"@", S_OK, u"@"},
      {u"", S_OK, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.text));
    std::u16string out = u"junk";
    EXPECT_EQ(ResolveTextReference(c.text, id, key, &out), c.hr);
    EXPECT_EQ(out, c.result);
  }
}

TEST(TextReferenceTest, ParsesHeadAndRest) {
  TextReference ref;
  ASSERT_TRUE(ParseTextReference(u"@KEY|$a|$b", &ref));
  EXPECT_TRUE(ref.byKey);
  EXPECT_EQ(ref.key, u"KEY");
  EXPECT_EQ(ref.rest, u"|$a|$b");
  ASSERT_TRUE(ParseTextReference(u"$12", &ref));
  EXPECT_EQ(ref.id, 12);
  EXPECT_EQ(ref.rest, u"");
  EXPECT_FALSE(ParseTextReference(u"$12x", &ref));
  // "|$$1" yields "$1": the "|$" separator takes the first "$", and the parameter keeps its own
  // sigil.
  EXPECT_EQ(SplitParameters(u"|$a|$$1|$@k"), (std::vector<std::u16string>{u"a", u"$1", u"@k"}));
}

}  // namespace
}  // namespace kxrt
