#include "sealing/seal_turn.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kxls {
namespace {

ChainHead SampleHead() {
  ChainHead h;
  h.epoch = 7;
  h.recordsInEpoch = 3;
  for (size_t i = 0; i < h.last.size(); ++i) h.last[i] = static_cast<uint8_t>(i);
  h.epochStarted = std::chrono::steady_clock::now();
  h.databaseName = u"/logs/2026-12-12.KXL";
  h.tableName = u"";
  h.logbookName = u"2026-12-12";
  return h;
}

void ExpectSameHead(const ChainHead& a, const ChainHead& b) {
  EXPECT_EQ(a.epoch, b.epoch);
  EXPECT_EQ(a.recordsInEpoch, b.recordsInEpoch);
  EXPECT_EQ(a.last, b.last);
  EXPECT_EQ(a.epochStarted, b.epochStarted);
  EXPECT_EQ(a.databaseName, b.databaseName);
  EXPECT_EQ(a.tableName, b.tableName);
  EXPECT_EQ(a.logbookName, b.logbookName);
}

// The head's fixed part is pinned to its bytes; any changed or missing byte
// makes it no head, so a taker searches the stores instead of trusting it.
TEST(ChainHead, ReadsBackWhatWasWrittenAndRefusesAnyChange) {
  SealTurn::Writer writer{};
  writer[0] = 0xAB;
  const ChainHead head = SampleHead();
  const std::string bytes = EncodeChainHead(writer, &head);
  ASSERT_EQ(bytes.substr(0, 16), std::string("KXSEALT\0\x01\0\0\0\x01\0\0\0", 16));
  EXPECT_EQ(static_cast<uint8_t>(bytes[16]), 0xAB);
  EXPECT_EQ(bytes.size(), 104u + 4 + 40 + 4 + 4 + 20 + 32);

  SealTurn::Writer read{};
  std::optional<ChainHead> back;
  ASSERT_TRUE(DecodeChainHead(bytes, &read, &back));
  EXPECT_EQ(read, writer);
  ASSERT_TRUE(back);
  ExpectSameHead(*back, head);

  // A turn that is on says nothing of the chain.
  ASSERT_TRUE(DecodeChainHead(EncodeChainHead(writer, nullptr), &read, &back));
  EXPECT_FALSE(back);

  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_FALSE(DecodeChainHead(changed, &read, &back)) << "byte " << i;
  }
  EXPECT_FALSE(DecodeChainHead(bytes.substr(0, bytes.size() - 1), &read, &back));
  EXPECT_FALSE(DecodeChainHead(bytes + "x", &read, &back));
}

// Writers of one process share its turn: each learns whether another wrote
// since its own last turn, and where the chain ends then; a writer that
// takes the turn back from the file finds the head the last one left.
TEST(SealTurn, TellsAWriterWhetherTheChainMovedOnSinceItsLastTurn) {
  const std::string path =
      (std::filesystem::path(testing::TempDir()) / ("turn_" + std::to_string(::getpid()))).string();
  std::filesystem::remove(path);
  std::shared_ptr<SealTurn> turn, same;
  ASSERT_TRUE(SealTurn::Open(path, &turn).ok());
  ASSERT_TRUE(SealTurn::Open(path, &same).ok());
  EXPECT_EQ(turn.get(), same.get());
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const SealTurn::Writer a = SealTurn::NewWriter(), b = SealTurn::NewWriter();
  ChainHead headA = SampleHead(), headB = SampleHead();
  headB.epoch = 8;
  headB.logbookName = u"2026-12-13";
  auto sourceA = [&] { return std::optional<ChainHead>(headA); };
  auto sourceB = [&] { return std::optional<ChainHead>(headB); };
  const auto wait = std::chrono::milliseconds(100);
  bool changed = false;
  std::optional<ChainHead> head;

  ASSERT_TRUE(turn->Take(a, sourceA, wait, &changed, &head).ok());
  EXPECT_TRUE(changed);  // a new file: nothing is known
  EXPECT_FALSE(head);
  ASSERT_TRUE(turn->Take(a, sourceA, wait, &changed, &head).ok());
  EXPECT_FALSE(changed);
  ASSERT_TRUE(turn->Take(b, sourceB, wait, &changed, &head).ok());
  EXPECT_TRUE(changed);
  ASSERT_TRUE(head);
  ExpectSameHead(*head, headA);

  // Given up and taken again through the file.
  turn->Release();
  EXPECT_FALSE(turn->held());
  ASSERT_TRUE(turn->Take(b, sourceB, wait, &changed, &head).ok());
  EXPECT_FALSE(changed);
  turn->Release();
  ASSERT_TRUE(turn->Take(a, sourceA, wait, &changed, &head).ok());
  EXPECT_TRUE(changed);
  ASSERT_TRUE(head);
  ExpectSameHead(*head, headB);
  // A writer that dies in its turn leaves it on: the next taker is told
  // nothing of where the chain ends.
  turn->Forget(a);
  ASSERT_TRUE(turn->Take(a, nullptr, wait, &changed, &head).ok());
  turn->Release();
  ASSERT_TRUE(turn->Take(b, sourceB, wait, &changed, &head).ok());
  EXPECT_TRUE(changed);
  EXPECT_FALSE(head);
  turn->Release();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kxls
