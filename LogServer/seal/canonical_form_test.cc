#include "seal/canonical_form.h"

#include <gtest/gtest.h>

#include <string>

namespace kxls::seal {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

using U16 = std::u16string;

// ID 7, CatID 60, Event 1, User "ab", Date, Text "", TextID NULL, Param1
// "x", Param2 NULL, HasNotes, SortBuffer NULL, UTCDate, Machine "m".
kxdb::Row SmallEntry(kxdb::Value date, kxdb::Value utcDate, bool hasNotes) {
  return {int64_t{7}, int64_t{60},       int64_t{1}, U16(u"ab"),    date,
          U16(u""),   std::monostate{},  U16(u"x"),  std::monostate{}, hasNotes,
          std::monostate{}, utcDate, U16(u"m")};
}

TEST(SealCanonicalFormTest, AnIdentifierEntryIsPinnedToItsBytes) {
  std::string bytes;
  ASSERT_TRUE(EntryForm(StoreLayout::kIdentifiers,
                        SmallEntry(46367.5, kxdb::Date{46367.25}, false), &bytes)
                  .ok());
  EXPECT_EQ(std::string("02"                                   // kind: identifier entry
                        "01" "08000000" "0700000000000000"      // ID 7
                        "01" "08000000" "3c00000000000000"      // CatID 60
                        "01" "08000000" "0100000000000000"      // Event 1
                        "03" "04000000" "61006200"              // User "ab"
                        "02" "08000000" "00000000f0a3e640"      // Date 46367.5
                        "03" "00000000"                         // Text ""
                        "00" "00000000"                         // TextID NULL
                        "03" "02000000" "7800"                  // Param1 "x"
                        "00" "00000000"                         // Param2 NULL
                                                                // (HasNotes is not sealed)
                        "00" "00000000"                         // SortBuffer NULL
                        "02" "08000000" "00000000e8a3e640"      // UTCDate 46367.25
                        "03" "02000000" "6d00"),                // Machine "m"
            Hex(bytes));
}

TEST(SealCanonicalFormTest, TheSameEntryFromEitherEngineHasOneForm) {
  // SQLite gives dates as REAL, PostgreSQL as Date; a note sets HasNotes
  // later. None of that changes the sealed bytes.
  std::string file, server, noted;
  ASSERT_TRUE(EntryForm(StoreLayout::kIdentifiers,
                        SmallEntry(46367.5, 46367.25, false), &file).ok());
  ASSERT_TRUE(EntryForm(StoreLayout::kIdentifiers,
                        SmallEntry(kxdb::Date{46367.5}, kxdb::Date{46367.25}, false), &server)
                  .ok());
  ASSERT_TRUE(EntryForm(StoreLayout::kIdentifiers,
                        SmallEntry(46367.5, 46367.25, true), &noted).ok());
  EXPECT_EQ(file, server);
  EXPECT_EQ(file, noted);
}

// The writer seals the row it bound (no ID) with the key the store gave it:
// the same bytes as the stored row, with the ID at any place in the table.
TEST(SealCanonicalFormTest, TheBoundRowWithItsKeyHasTheStoredRowsForm) {
  const kxdb::Row names = {int64_t{1}, int64_t{2},  int64_t{3}, U16(u"u"), 46367.0,
                           U16(u"t"),  U16(u"Msg"), U16(u"|$A"), U16(u"p"), int64_t{4},
                           false,      U16(u"s"),   46367.0,    U16(u"m")};
  const struct {
    StoreLayout layout;
    kxdb::Row row;
  } cases[] = {{StoreLayout::kIdentifiers, SmallEntry(46367.5, 46367.25, false)},
               {StoreLayout::kNames, names}};
  for (const auto& c : cases) {
    std::string stored;
    ASSERT_TRUE(EntryForm(c.layout, c.row, &stored).ok());
    for (size_t at = 0; at < c.row.size(); ++at) {
      // The same row with its ID (the first column) moved to column `at`.
      kxdb::Row moved(c.row.begin() + 1, c.row.end());
      moved.insert(moved.begin() + static_cast<ptrdiff_t>(at), c.row[0]);
      kxdb::Row bound = moved;
      bound.erase(bound.begin() + static_cast<ptrdiff_t>(at));
      std::string full, fromBound;
      ASSERT_TRUE(EntryForm(c.layout, moved, &full).ok());
      ASSERT_TRUE(EntryFormOfBoundRow(c.layout, bound, at, std::get<int64_t>(c.row[0]),
                                      &fromBound)
                      .ok());
      EXPECT_EQ(Hex(full), Hex(fromBound)) << "ID at column " << at;
      if (at == 0) {
        EXPECT_EQ(Hex(stored), Hex(fromBound));
      }
    }
  }
  std::string bytes;
  EXPECT_TRUE(EntryFormOfBoundRow(StoreLayout::kNames, names, 0, 1, &bytes).IsInvalidArgument());
}

TEST(SealCanonicalFormTest, NullIsNotTheEmptyText) {
  CanonicalWriter a(RecordKind::kNote), b(RecordKind::kNote);
  a.Null();
  b.Text(u"");
  EXPECT_NE(a.Take(), b.Take());
  const kxdb::Row withUser = {int64_t{1}, int64_t{2}, 46367.0, U16(u""), U16(u"n")};
  const kxdb::Row withoutUser = {int64_t{1}, int64_t{2}, 46367.0, std::monostate{}, U16(u"n")};
  EXPECT_NE(NoteRowForm(RecordKind::kNote, u"L", withUser),
            NoteRowForm(RecordKind::kNote, u"L", withoutUser));
}

// A note's record: its logbook's name, then its row; a version's record
// tells the note and the kind of change it ended.
TEST(SealCanonicalFormTest, NoteRowsCarryTheirLogbookAndAreFoundAgain) {
  const kxdb::Row note = {int64_t{3}, int64_t{2}, kxdb::Date{46367.5}, U16(u"u"), U16(u"n")};
  const std::string bytes = NoteRowForm(RecordKind::kNote, u"L", note);
  EXPECT_EQ("04"
            "03" "02000000" "4c00"                   // logbook "L"
            "01" "08000000" "0300000000000000"       // ID 3
            "01" "08000000" "0200000000000000"       // ParentID 2
            "02" "08000000" "00000000f0a3e640"       // Date 46367.5
            "03" "02000000" "7500"                   // User "u"
            "03" "02000000" "6e00",                  // Note "n"
            Hex(bytes));
  NoteRowKey key;
  ASSERT_TRUE(ParseNoteRow(bytes, RecordKind::kNote, &key));
  EXPECT_EQ(key.logbook, u"L");
  EXPECT_EQ(key.id, 3);
  EXPECT_EQ(key.noteId, 3);
  EXPECT_FALSE(ParseNoteRow(bytes, RecordKind::kNoteHistory, &key));

  const kxdb::Row version = {int64_t{9}, int64_t{3}, int64_t{2}, int64_t{2}, U16(u"remove"),
                             46367.5, U16(u"u"), U16(u"n"), std::monostate{}, U16(u"w"),
                             46367.75, std::monostate{}};
  ASSERT_TRUE(ParseNoteRow(NoteRowForm(RecordKind::kNoteHistory, u"L", version),
                           RecordKind::kNoteHistory, &key));
  EXPECT_EQ(key.id, 9);
  EXPECT_EQ(key.noteId, 3);
  EXPECT_EQ(key.historyKind, u"remove");
}

TEST(SealCanonicalFormTest, ANameBasedEntryHasItsOwnKindAndEveryColumn) {
  kxdb::Row row = {int64_t{1}, int64_t{2}, int64_t{3}, U16(u"u"), 46367.0, U16(u"t"),
                   U16(u"Msg"), U16(u"|$A"), U16(u"p"), int64_t{4}, false, U16(u"s"),
                   46367.0, U16(u"m")};
  std::string bytes;
  ASSERT_TRUE(EntryForm(StoreLayout::kNames, row, &bytes).ok());
  EXPECT_EQ(3, bytes[0]);
  // 13 fields (14 columns without HasNotes): changing any one changes the form.
  for (size_t i = 0; i < row.size(); ++i) {
    if (i == 10) continue;  // HasNotes
    kxdb::Row changed = row;
    changed[i] = std::monostate{};
    std::string other;
    ASSERT_TRUE(EntryForm(StoreLayout::kNames, changed, &other).ok());
    EXPECT_NE(bytes, other) << "column " << i;
  }
  // A row of the other layout's width is refused.
  row.pop_back();
  EXPECT_TRUE(EntryForm(StoreLayout::kNames, row, &bytes).IsInvalidArgument());
}

TEST(SealCanonicalFormTest, ChainRecordsReadBackAsWritten) {
  EpochEndRecord end{5, 46367.5, 12, EpochEndReason::kPageOut};
  EpochEndRecord endBack;
  ASSERT_TRUE(ParseEpochEnd(EpochEndForm(end), &endBack));
  EXPECT_EQ(5, endBack.epoch);
  EXPECT_EQ(12, endBack.records);
  EXPECT_EQ(EpochEndReason::kPageOut, endBack.reason);
  // Pinned: kind 6, epoch, time, count, reason.
  EXPECT_EQ("06" "01080000000500000000000000" "020800000000000000f0a3e640"
            "01080000000c00000000000000" "01080000000100000000000000",
            Hex(EpochEndForm(end)));

  LogbookStartRecord start;
  start.name = u"B";
  start.previousName = U16(u"A");
  start.previousLastSeal = KeyBytes{1, 2, 3};
  start.epoch = 3;
  start.time = 46367.0;
  LogbookStartRecord startBack;
  ASSERT_TRUE(ParseLogbookStart(LogbookStartForm(start), &startBack));
  EXPECT_EQ(u"B", startBack.name);
  EXPECT_EQ(U16(u"A"), startBack.previousName);
  EXPECT_EQ(start.previousLastSeal, startBack.previousLastSeal);
  EXPECT_EQ(3, startBack.epoch);

  LogbookStartRecord first;
  first.name = u"A";
  ASSERT_TRUE(ParseLogbookStart(LogbookStartForm(first), &startBack));
  EXPECT_FALSE(startBack.previousName.has_value());
  EXPECT_FALSE(startBack.previousLastSeal.has_value());

  // A removal: kind 8, name, first and last time, count, last seal, then
  // each part's previous and last seal in one field. Without parts the
  // record has the five fields it had before parts were recorded.
  LogbookRemovalRecord removal{u"A", 46367.0, 46367.5, 12, KeyBytes{9}, {}};
  const std::string head = "08" "03020000004100" "020800000000000000e0a3e640"
                           "020800000000000000f0a3e640" "01080000000c00000000000000"
                           "0420000000" "09" + std::string(62, '0');
  EXPECT_EQ(head, Hex(LogbookRemovalForm(removal)));
  removal.parts = {{KeyBytes{1}, KeyBytes{2}}, {KeyBytes{3}, KeyBytes{9}}};
  std::string parts = "0480000000";
  for (const char* b : {"01", "02", "03", "09"}) parts += b + std::string(62, '0');
  EXPECT_EQ(head + parts, Hex(LogbookRemovalForm(removal)));
  LogbookRemovalRecord removalBack;
  for (size_t n : {0u, 2u}) {
    removal.parts.resize(n);
    ASSERT_TRUE(ParseLogbookRemoval(LogbookRemovalForm(removal), &removalBack));
    EXPECT_EQ(u"A", removalBack.name);
    EXPECT_EQ(12, removalBack.records);
    EXPECT_EQ(KeyBytes{9}, removalBack.lastSeal);
    ASSERT_EQ(n, removalBack.parts.size());
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(removal.parts[i].previousSeal, removalBack.parts[i].previousSeal);
      EXPECT_EQ(removal.parts[i].lastSeal, removalBack.parts[i].lastSeal);
    }
  }
  // Parts whose field is not whole pairs of seals do not parse.
  EXPECT_FALSE(ParseLogbookRemoval(LogbookRemovalForm(removal) + std::string("\x04\x20\0\0\0") +
                                       std::string(32, '\0'),
                                   &removalBack));

  // A set-aside: kind 9, name, the name it was set aside under, time, last
  // seal, its epoch, records of that epoch no epoch seal counts.
  LogbookSetAsideRecord aside{u"A", u"AxERROR.KXL", 46367.5, KeyBytes{9}, 4, 2};
  EXPECT_EQ("09" "03020000004100"
            "0316000000410078004500520052004f0052002e004b0058004c00" "020800000000000000f0a3e640"
            "0420000000" "09" + std::string(62, '0') +
                "01080000000400000000000000" "01080000000200000000000000",
            Hex(LogbookSetAsideForm(aside)));
  LogbookSetAsideRecord asideBack;
  ASSERT_TRUE(ParseLogbookSetAside(LogbookSetAsideForm(aside), &asideBack));
  EXPECT_EQ(u"AxERROR.KXL", asideBack.file);
  EXPECT_EQ(KeyBytes{9}, asideBack.lastSeal);
  EXPECT_EQ(4, asideBack.epoch);
  EXPECT_EQ(2, asideBack.records);

  // Sealing switched off (kind 10) and on (kind 11): time, account, machine.
  const SealingSwitchRecord off{46367.5, u"op", u"S1"};
  EXPECT_EQ("0a" "020800000000000000f0a3e640" "0304000000" "6f007000" "0304000000" "53003100",
            Hex(SealingSwitchForm(RecordKind::kSealingOff, off)));
  EXPECT_EQ("0b", Hex(SealingSwitchForm(RecordKind::kSealingOn, off)).substr(0, 2));
  SealingSwitchRecord offBack;
  ASSERT_TRUE(ParseSealingSwitch(SealingSwitchForm(RecordKind::kSealingOff, off),
                                 RecordKind::kSealingOff, &offBack));
  EXPECT_EQ(u"op", offBack.user);
  EXPECT_EQ(u"S1", offBack.machine);
  EXPECT_FALSE(ParseSealingSwitch(SealingSwitchForm(RecordKind::kSealingOff, off),
                                  RecordKind::kSealingOn, &offBack));

  // A record cut short, or of another kind, does not parse.
  const std::string form = EpochEndForm(end);
  EXPECT_FALSE(ParseEpochEnd(form.substr(0, form.size() - 1), &endBack));
  EXPECT_FALSE(ParseLogbookStart(form, &startBack));
}

}  // namespace
}  // namespace kxls::seal
