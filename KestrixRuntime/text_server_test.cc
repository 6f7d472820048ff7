/*
 * Tests the text server built from DefaultTexts plus three rows: number 4711 in English and German
 * under key ILOG_ERROR_14 in group -127, and number 20 in English only. The fixture adopts the
 * single reference returned by Create. One test reads day names, month names and time patterns by
 * group across languages, including the fallback for an unknown language and for 0. The other
 * covers key lookups by group, and turning a keyed reference into a numbered one that resolves in
 * two languages. It also covers keys by number and a text added at run time used inside a
 * reference.
 */
#include "text_server.h"

#include <gtest/gtest.h>

#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"

namespace kxrt {
namespace {

kx::BStr B(const char16_t* s) { return kx::BStr(std::u16string_view(s)); }

class TextServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<TextRow> texts = DefaultTexts();
    texts.push_back({4711, 1033, u"ILOG_ERROR_14", -127, u"cannot create DB: %1!s!"});
    // The German row is added last, so its key and group are the ones kept for 4711; both rows
    // carry the same values.
    texts.push_back({4711, 1031, u"ILOG_ERROR_14", -127, u"DB konnte nicht erzeugt werden: %1"});
    texts.push_back({20, 1033, u"Pump", 5, u"pump"});
    server_ = kx::ComPtr<TextServer>::Attach(TextServer::Create(texts, nullptr));
  }
  kx::ComPtr<TextServer> server_;
};

TEST_F(TextServerTest, DayMonthNamesAndTimePatternsByGroup) {
  const struct {
    LONG language;
    const char16_t* key;
    LONG group;
    const char16_t* text;
  } cases[] = {
      {1031, u"1", -106, u"Sonntag"},   {1033, u"1", -106, u"Sunday"},
      {1031, u"7", -108, u"Sa"},        {1033, u"2", -108, u"Mon"},
      {1031, u"3", -107, u"März"},      {1033, u"12", -107, u"December"},
      {1031, u"9", -109, u"Sept"},      {1033, u"5", -109, u"May"},
      {1031, u"@ShortTime", -114, u"HH:mm"}, {1033, u"@longtime", -114, u"HH:mm:ss"},
      {1036, u"1", -106, u"Sonntag"},   // unknown language: the server's own
      {0, u"2", -106, u"Montag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.key));
    kx::BStr key = B(c.key), text;
    LONG id = 0;
    ASSERT_EQ(server_->GetGroupText(c.language, key.get(), c.group, 0, text.Put(), &id), S_OK);
    EXPECT_EQ(text.view(), c.text);
    EXPECT_NE(id, 0);
  }
  kx::BStr key = B(u"8"), text;
  LONG id = 1;
  // Key "8" has no text in group -106: S_FALSE with a null text.
  EXPECT_EQ(server_->GetGroupText(1031, key.get(), -106, 0, text.Put(), &id), S_FALSE);
  EXPECT_TRUE(text.IsNull());
  key = B(u"1");
  // Key "1" exists in group -106 but not in -113, so the group narrows the search.
  EXPECT_EQ(server_->GetGroupText(1031, key.get(), -113, 0, text.Put(), &id), S_FALSE);
}

TEST_F(TextServerTest, KeysNumbersAndReferences) {
  kx::ComPtr<IKXTextServer2> ts2;
  ASSERT_EQ(server_.As(IID_IKXTextServer2, &ts2), S_OK);
  LONG id = 0;
  kx::BStr key = B(u"@ILOG_ERROR_14");
  EXPECT_EQ(ts2->LookupTextKey(key.get(), -127, &id), S_OK);
  EXPECT_EQ(id, 4711);
  EXPECT_EQ(ts2->LookupTextKey(key.get(), kAnyTextGroup, &id), S_OK);
  EXPECT_EQ(id, 4711);
  // Group 5 lacks this key, so the answer is S_FALSE and id, 4711 before the call, is reset to 0.
  EXPECT_EQ(ts2->LookupTextKey(key.get(), 5, &id), S_FALSE);
  EXPECT_EQ(id, 0);

  kx::BStr text = B(u"@ILOG_ERROR_14|$D:\\x.KXL"), ref;
  ASSERT_EQ(ts2->PrepareTextReference(1033, text.get(), kAnyTextGroup, ref.Put(), &id), S_OK);
  EXPECT_EQ(ref.view(), u"$4711|$D:\\x.KXL");
  kx::BStr resolved;
  ASSERT_EQ(ts2->ResolveText(1033, ref.get(), 0, resolved.Put()), S_OK);
  EXPECT_EQ(resolved.view(), u"cannot create DB: D:\\x.KXL");
  // The same numbered reference resolves in each language; the German text has no "!s!" format to
  // skip.
  ASSERT_EQ(ts2->ResolveText(1031, ref.get(), 0, resolved.Put()), S_OK);
  EXPECT_EQ(resolved.view(), u"DB konnte nicht erzeugt werden: D:\\x.KXL");
  text = B(u"@UNKNOWN|$x");
  // An unknown key gives S_FALSE and a null reference.
  EXPECT_EQ(ts2->PrepareTextReference(1033, text.get(), kAnyTextGroup, ref.Put(), &id), S_FALSE);
  EXPECT_TRUE(ref.IsNull());
  text = B(u"$999");
  EXPECT_EQ(ts2->ResolveText(1033, text.get(), 0, resolved.Put()), S_FALSE);
  EXPECT_TRUE(resolved.IsNull());

  LONG max = 99999999;
  // The server does not read or write max.
  ASSERT_EQ(ts2->GetTextKeyById(4711, &max, key.Put()), S_OK);
  EXPECT_EQ(key.view(), u"ILOG_ERROR_14");  // without "@"
  EXPECT_EQ(ts2->GetTextKeyById(4712, &max, key.Put()), S_FALSE);
  EXPECT_TRUE(key.IsNull());
  ASSERT_EQ(ts2->GetTextById(1033, 20, 0, text.Put()), S_OK);
  EXPECT_EQ(text.view(), u"pump");
  EXPECT_EQ(ts2->GetTextById(1033, 21, 0, text.Put()), S_FALSE);

  kx::BStr newKey = B(u"@Valve"), newText = B(u"valve %1");
  ASSERT_EQ(ts2->AddText(1033, 30, newKey.get(), 5, newText.get()), S_OK);
  text = B(u"@Valve|$$20");
  ASSERT_EQ(ts2->ResolveText(1033, text.get(), 0, resolved.Put()), S_OK);
  // "$$20" resolves the parameter to number 20's English text "pump", which fills the new text's
  // %1.
  EXPECT_EQ(resolved.view(), u"valve pump");
}

}  // namespace
}  // namespace kxrt
