/*
 * Tests the witness text format both ways. One test encodes a known head and decodes it back from
 * text that also holds a comment, a blank line, a CRLF ending and an extra field. The other test
 * places each malformed head after a comment line and expects it refused by its line number.
 */
#include "seal/witness.h"

#include <gtest/gtest.h>

namespace kxls::seal {
namespace {

TEST(WitnessTest, AHeadIsOneLineOfPublishedText) {
  WitnessHead head;
  head.epoch = 12;
  head.records = 340;
  // Byte i is i*8+1, so the bytes run 1, 9, 17, which print as "01", "09", "11".
  for (size_t i = 0; i < head.seal.size(); ++i) head.seal[i] = static_cast<uint8_t>(i * 8 + 1);
  const std::string line = EncodeWitnessHead(head);
  EXPECT_EQ("kxseal-head-v1 epoch=12 records=340 seal="
            "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9",
            line);
  std::vector<WitnessHead> heads;
  // The second head gives its fields in another order and reuses the last 64 characters of the
  // encoded line, which are the seal's hex.
  ASSERT_TRUE(DecodeWitness("# kept by the auditor\n\n" + line + " verified=2026-12-14T19:00:00Z\r\n" +
                                "kxseal-head-v1 seal=" + line.substr(line.size() - 64) +
                                " records=0 epoch=13",
                            &heads)
                  .ok());
  ASSERT_EQ(2u, heads.size());
  EXPECT_EQ(12u, heads[0].epoch);
  EXPECT_EQ(340, heads[0].records);
  EXPECT_EQ(head.seal, heads[0].seal);
  EXPECT_EQ(3, heads[0].line);
  EXPECT_EQ(13u, heads[1].epoch);
  EXPECT_EQ(0, heads[1].records);
}

TEST(WitnessTest, AnythingElseIsRefusedByItsLine) {
  const std::string seal(64, 'a');
  const char* bad[] = {
      "kxseal-head-v2 epoch=1 records=2 seal=",          // another format
      "kxseal-head-v1 epoch=1 records=2",                // no seal
      "kxseal-head-v1 epoch=-1 records=2 seal=",         // a negative epoch
      "kxseal-head-v1 epoch=1 records=2 records=3 seal=",  // a field twice
      "kxseal-head-v1 epoch=1 records=x seal=",
      "kxseal-head-v1 epoch=1 records=2 seal=zz",        // not hex, too short
      "kxseal-head-v1 epoch=1 records=2 junk seal=",
  };
  for (const char* b : bad) {
    std::string text = "# a comment\n" + std::string(b);
    // Entries ending in "=" get 64 valid hex digits, so only the fault each one names makes it
    // invalid.
    if (text.back() == '=') text += seal;
    std::vector<WitnessHead> heads;
    const kx::Status st = DecodeWitness(text, &heads);
    EXPECT_TRUE(st.IsInvalidArgument()) << b;
    EXPECT_NE(std::string::npos, st.message().find("line 2")) << st.message();
  }
}

}  // namespace
}  // namespace kxls::seal
