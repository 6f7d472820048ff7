/*
 * Checks the text form of GUIDs from both sides: GuidToString and StringFromGUID2 writing,
 * ParseGuid reading, and the exported CLSIDFromString and IIDFromString agreeing with them.
 * Malformed strings must be rejected without touching the output. Text without a leading brace
 * must go to a ProgID lookup, which runs against a registry file that does not exist.
 */
#include "kx/guid.h"

#include <gtest/gtest.h>

#include "kx/env.h"
#include "kx/oleauto.h"
#include "kx/utf.h"

namespace kx {
namespace {

constexpr GUID kGuid = {0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
constexpr char kText[] = "{0123ABCD-4567-89EF-FEDC-BA9876543210}";

TEST(Guid, WritesUpperCaseBracedText) {
  EXPECT_EQ(GuidToString(kGuid), kText);
  OLECHAR buf[40];
  // 39 is the 38 characters plus the terminator; a cch of exactly 39 must still succeed.
  EXPECT_EQ(StringFromGUID2(kGuid, buf, 40), 39);
  EXPECT_EQ(std::u16string(AsView(buf)), Utf8ToUtf16(kText));
  EXPECT_EQ(StringFromGUID2(kGuid, buf, 39), 39);
  buf[0] = u'x';
  // One short of the needed size returns 0 and writes nothing, which the unchanged buf[0] proves.
  EXPECT_EQ(StringFromGUID2(kGuid, buf, 38), 0);
  EXPECT_EQ(buf[0], u'x');
}

TEST(Guid, ParsesOnlyTheExactBracedForm) {
  GUID g{};
  EXPECT_TRUE(ParseGuid(kText, &g));
  EXPECT_EQ(g, kGuid);
  EXPECT_TRUE(ParseGuid("{0123abcd-4567-89ef-fedc-ba9876543210}", &g));
  EXPECT_EQ(g, kGuid);

  constexpr const char* kBad[] = {
      "",
      "0123ABCD-4567-89EF-FEDC-BA9876543210",      // no braces
      "{0123ABCD-4567-89EF-FEDC-BA9876543210",     // no closing brace
      "{0123ABCD-4567-89EF-FEDC-BA98765432100}",   // too long
      "{0123ABCD-4567-89EF-FEDC-BA987654321}",     // too short
      "{0123ABCD-4567-89EF-FEDCBA-9876543210}",    // dash moved
      "{0123ABCD-4567-89EF-FEDC-BA987654321G}",    // not hex
      "{0123ABCD-4567-89EF-FEDC+BA9876543210}",    // wrong separator
      "{ 123ABCD-4567-89EF-FEDC-BA9876543210}",    // blank
      "{0x23ABCD-4567-89EF-FEDC-BA9876543210}",    // prefix
  };
  for (const char* text : kBad) {
    SCOPED_TRACE(text);
    GUID untouched = kGuid;
    EXPECT_FALSE(ParseGuid(text, &untouched));
    EXPECT_EQ(untouched, kGuid);
    IID iid;
    EXPECT_EQ(IIDFromString(Utf8ToUtf16(text).c_str(), &iid), E_INVALIDARG);
    // Only braced strings are tried here, because unbraced text goes to the ProgID lookup instead
    // of the parser.
    if (text[0] == '{') {
      CLSID clsid;
      EXPECT_EQ(CLSIDFromString(Utf8ToUtf16(text).c_str(), &clsid), CO_E_CLASSSTRING);
    }
  }
}

TEST(Guid, ExportedParsersMatchTheHelpers) {
  CLSID clsid;
  ASSERT_EQ(CLSIDFromString(u"{0123abcd-4567-89EF-fedc-BA9876543210}", &clsid), S_OK);
  EXPECT_EQ(clsid, kGuid);
  IID iid;
  ASSERT_EQ(IIDFromString(u"{00000000-0000-0000-C000-000000000046}", &iid), S_OK);
  EXPECT_EQ(iid, IID_IUnknown);
  EXPECT_EQ(IIDFromString(nullptr, &iid), E_INVALIDARG);
  // Unlike IIDFromString, a null text yields CO_E_CLASSSTRING rather than E_INVALIDARG.
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), CO_E_CLASSSTRING);
  // A non-ASCII character must not be narrowed into a hex digit.
  EXPECT_EQ(IIDFromString(u"{0123ABCD-4567-89EF-FEDC-BA987654321\u0141}", &iid), E_INVALIDARG);
  EXPECT_EQ(CLSIDFromString(u"", &clsid), CO_E_CLASSSTRING);
}

TEST(Guid, TextWithoutBraceIsLookedUpAsProgId) {
  // An empty registry, so that the lookup cannot see the user's.
  struct EmptyRegistry : EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::string GetEnvVar(const std::string& name) override {
      // The registry file sits in a directory that does not exist, so it loads as an empty
      // registry.
      if (name == "KX_REGISTRY") return testing::TempDir() + "/no-such-dir/registry.reg";
      return target()->GetEnvVar(name);
    }
  } env(Env::Default());
  Env* previous = Env::SetForTesting(&env);
  CLSID clsid = kGuid;
  EXPECT_EQ(CLSIDFromString(u"No.Such.ProgId", &clsid), CO_E_CLASSSTRING);
  // A failed lookup zeroes the output rather than leaving kGuid in it.
  EXPECT_EQ(clsid, CLSID{});
  // EXPECT failures do not return early, so the previous Env is always restored.
  Env::SetForTesting(previous);
}

TEST(Guid, TextRoundTrips) {
  const GUID guids[] = {kGuid, IID_IUnknown, IID_IConnectionPoint, GUID{}};
  for (const GUID& g : guids) {
    GUID back;
    ASSERT_TRUE(ParseGuid(GuidToString(g), &back));
    EXPECT_EQ(back, g);
  }
}

}  // namespace
}  // namespace kx
