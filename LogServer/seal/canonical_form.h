// The canonical byte form of every sealed record: what a seal covers. It is
// part of the seal format (docs/sealing.md pins it): a change here makes
// every stored seal fail.
//
//   record = kind (1 byte) field*
//   field  = type (1 byte) length (4 bytes, little-endian) value (length bytes)
//
//   type 0 NULL     length 0
//   type 1 integer  length 8, two's complement little-endian
//   type 2 date     length 8, the IEEE-754 bits of the DATE double, little-endian
//   type 3 text     UTF-16LE code units exactly as stored (after the
//                   writer's cuts and the cut at the first NUL)
//   type 4 bytes    raw bytes (seals, key check values)
//
// NULL and the empty text are different fields (type 0 vs type 3 length 0).
// Each kind has a fixed list of fields in a fixed order (see the functions).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kx/status.h"
#include "kx/types.h"
#include "store/schema.h"
#include "store/store.h"
#include "seal/seal_key.h"

namespace kxls::seal {

enum class RecordKind : uint8_t {
  kChainStart = 1,
  kEntryIdentifiers = 2,
  kEntryNames = 3,
  kNote = 4,
  kNoteHistory = 5,
  kEpochEnd = 6,
  kLogbookStart = 7,
  kLogbookRemoval = 8,
  kLogbookSetAside = 9,
  kSealingOff = 10,
  kSealingOn = 11,
};

enum class FieldType : uint8_t { kNull = 0, kInteger = 1, kDate = 2, kText = 3, kBytes = 4 };

// Why an epoch ended.
enum class EpochEndReason : int64_t {
  kTimer = 0,    // the epoch's time ran out (at most 15 minutes)
  kPageOut = 1,  // a new logbook started
  kStop = 2,     // the server stopped; no epoch runs until it starts again
};

// Appends fields; the functions below use it, and tests build fixtures with it.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(RecordKind kind) {
    bytes_.reserve(512);  // an entry's form, mostly (a typical one is 257 bytes)
    bytes_.push_back(static_cast<char>(kind));
  }
  void Null();
  void Integer(int64_t v);
  void Date(DATE v);
  void Text(std::u16string_view v);
  void Bytes(std::span<const uint8_t> v);
  // A kxdb value: NULL, integer (bool as 0/1), date (Date or REAL) or text.
  void Value(const kxdb::Value& v);
  std::string Take() { return std::move(bytes_); }

 private:
  void Header(FieldType type, uint32_t length);
  std::string bytes_;
};

// An entry row of the layout: every column of EntryTableDef(layout) in
// ordinal order, ID included, except HasNotes, which follows the notes and
// changes after the entry is written (the notes are sealed themselves).
// Fails when the row has not the table's number of columns.
kx::Status EntryForm(StoreLayout layout, const kxdb::Row& row, std::string* out);
// The same form of a row as bound for its insert (every column but ID)
// with the ID the store gave it at idPosition, without copying the row.
kx::Status EntryFormOfBoundRow(StoreLayout layout, const kxdb::Row& bound, size_t idPosition,
                               int64_t id, std::string* out);

// A note, or a version of one in the note history: the name of the logbook
// that holds it, then every column of its row (Notes: ID, ParentID, Date,
// User, Note; NoteHistory: ID, NoteID, ParentID, Version, Kind, OldDate,
// OldUser, OldNote, NewNote, ChangedBy, ChangedUTC, Reason) as stored, in
// ordinal order. kind is kNote or kNoteHistory.
std::string NoteRowForm(RecordKind kind, std::u16string_view logbook, const kxdb::Row& row);

// What the verifier needs of a note's record to find its row again.
struct NoteRowKey {
  std::u16string logbook;
  int64_t id = 0;                 // the row's ID
  int64_t noteId = 0;             // the note's ID (a note: its ID; a version: NoteID)
  std::u16string historyKind;     // a version's Kind ("change", "remove"); empty for a note
};
bool ParseNoteRow(std::string_view bytes, RecordKind kind, NoteRowKey* out);

struct ChainStartRecord {
  int64_t formatVersion = 1;
  KeyBytes keyCheck{};  // check(0)
  DATE time = 0;        // UTC
};
std::string ChainStartForm(const ChainStartRecord& r);

struct EpochEndRecord {
  int64_t epoch = 0;
  DATE time = 0;              // UTC
  int64_t records = 0;        // records sealed in the epoch before this one
  EpochEndReason reason = EpochEndReason::kTimer;
};
std::string EpochEndForm(const EpochEndRecord& r);

struct LogbookStartRecord {
  std::u16string name;
  std::optional<std::u16string> previousName;     // none for the chain's first logbook
  std::optional<KeyBytes> previousLastSeal;
  int64_t epoch = 0;
  DATE time = 0;        // UTC
  KeyBytes keyCheck{};  // check(epoch): a chain whose older logbooks are gone starts here
};
std::string LogbookStartForm(const LogbookStartRecord& r);

// One stretch of the chain a logbook held. A logbook whose name came back
// (the clock set back, a NewLogFile to an older name) holds several, with
// other logbooks between them.
struct RemovedPart {
  KeyBytes previousSeal{};  // the seal its logbook start follows (zeros: it names none)
  KeyBytes lastSeal{};
};

struct LogbookRemovalRecord {
  std::u16string name;
  DATE firstTime = 0;
  DATE lastTime = 0;
  int64_t records = 0;
  KeyBytes lastSeal{};
  // Every part in chain order, so that the chain of what remains may cross
  // the place of each. Empty: a record of five fields, which names the last
  // seal alone (written before the parts were recorded).
  std::vector<RemovedPart> parts;
};
std::string LogbookRemovalForm(const LogbookRemovalRecord& r);

// A logbook file found damaged and set aside under another name, with the
// chain's end in it: the chain goes on in a new logbook after a gap (the
// part's own epoch seal could not be written), and this record, sealed
// right after the new logbook's start, accounts for the gap.
struct LogbookSetAsideRecord {
  std::u16string name;     // the logbook
  std::u16string file;     // the name it was set aside under
  DATE time = 0;           // UTC
  KeyBytes lastSeal{};     // the chain's last seal in it, as the writer knew it
  int64_t epoch = 0;       // the epoch of that seal
  int64_t records = 0;     // records of that epoch that no epoch seal counts
};
std::string LogbookSetAsideForm(const LogbookSetAsideRecord& r);

// Sealing switched off (the last record before the epoch's stop seal; the
// entries after it are stored unsealed) or on again (the first record of
// the next epoch): when, by which account, on which machine.
struct SealingSwitchRecord {
  DATE time = 0;  // UTC
  std::u16string user;
  std::u16string machine;
};
// kind: kSealingOff or kSealingOn.
std::string SealingSwitchForm(RecordKind kind, const SealingSwitchRecord& r);

// Reading back the records the verifier itself interprets; false when the
// bytes are not a well-formed record of that kind.
bool ParseEpochEnd(std::string_view bytes, EpochEndRecord* out);
bool ParseChainStart(std::string_view bytes, ChainStartRecord* out);
bool ParseLogbookStart(std::string_view bytes, LogbookStartRecord* out);
bool ParseLogbookRemoval(std::string_view bytes, LogbookRemovalRecord* out);
bool ParseLogbookSetAside(std::string_view bytes, LogbookSetAsideRecord* out);
bool ParseSealingSwitch(std::string_view bytes, RecordKind kind, SealingSwitchRecord* out);

}  // namespace kxls::seal
