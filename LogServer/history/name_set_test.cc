// The index's lookup set against a plain set doing the same work: inserts,
// erasures (which leave erased slots behind and force rehashes), marks and
// rounds.
#include "history/name_set.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "history/file_index.h"

namespace kxls {
namespace {

TEST(NameSet, AgreesWithAPlainSetThroughInsertsErasuresAndRounds) {
  NameSet set;
  std::map<std::string, bool> model;  // name -> seen in this round
  std::mt19937 rng(7);
  auto name = [&] { return "/Logs/" + std::to_string(rng() % 600) + ".KXL"; };
  for (int step = 0; step < 20000; ++step) {
    const std::string n = name();
    switch (rng() % 6) {
      case 0:
      case 1: {
        const bool seen = rng() % 2;
        const bool added = model.emplace(n, seen).second;
        ASSERT_EQ(set.Insert(n, seen), added) << n;
        break;
      }
      case 2:
        ASSERT_EQ(set.Erase(n), model.erase(n) == 1) << n;
        break;
      case 3: {
        auto it = model.find(n);
        ASSERT_EQ(set.MarkSeen(n), it != model.end()) << n;
        if (it != model.end()) it->second = true;
        break;
      }
      case 4:
        if (rng() % 50 == 0) {
          set.NextRound();
          for (auto& [k, seen] : model) seen = false;
        }
        break;
      default: {
        auto it = model.find(n);
        ASSERT_EQ(set.Contains(n), it != model.end()) << n;
        ASSERT_EQ(set.Seen(n), it != model.end() && it->second) << n;
      }
    }
    ASSERT_EQ(set.size(), model.size());
    bool all = true;
    for (const auto& [k, seen] : model) all = all && seen;
    ASSERT_EQ(set.AllSeen(), all) << "step " << step;
  }
  set.Clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.Contains("/Logs/1.KXL"));
  EXPECT_TRUE(set.Insert("", true));  // the empty name is a name like any
  EXPECT_TRUE(set.Contains(""));
}

TEST(NameSet, NamesThatDifferOnlyInALoneSurrogateStayApartInTheIndex) {
  // A damaged index file can hold such names; each keeps its own mark, so a
  // sweep removes exactly the one not seen.
  LogFileIndex index;
  const std::u16string a = u"/L/x\xD800.KXL", b = u"/L/x\xD801.KXL";
  ASSERT_TRUE(index.Insert({a, 1, 2}, false));
  ASSERT_TRUE(index.Insert({b, 3, 4}, false));
  EXPECT_TRUE(index.MarkSeen(b));
  EXPECT_EQ(index.SweepUnseen(), 1u);
  LogFileIndexEntry e;
  EXPECT_FALSE(index.Find(a, &e));
  EXPECT_TRUE(index.Find(b, &e));
  EXPECT_EQ(index.SweepUnseen(), 1u);  // a new round: b unseen now
  EXPECT_EQ(index.size(), 0u);
}

}  // namespace
}  // namespace kxls
