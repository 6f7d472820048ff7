/*
 * Builds the byte form that seals cover, and reads part of it back. CanonicalWriter appends a kind
 * byte and then typed, length-prefixed, little-endian fields, and each *Form function calls it in
 * its record kind's fixed field order. Entry rows go through WriteEntryForm, which checks the
 * column count and leaves out HasNotes. Reading runs the other way: Split checks the kind byte and
 * cuts out the fields, the As* helpers check each field's type and size, and each Parse* function
 * requires its kind's field count, so writer and reader must stay in step field by field.
 */
#include "seal/canonical_form.h"

#include <bit>
#include <cstring>
#include <vector>

#include "seal/little_endian.h"

namespace kxls::seal {
namespace {

// An absent text becomes NULL (type 0), not empty text (type 3, length 0), so an absent name and
// an empty one seal differently.
void OptionalText(CanonicalWriter* w, const std::optional<std::u16string>& t) {
  if (t) {
    w->Text(*t);
  } else {
    w->Null();
  }
}

// One field as read back.
struct Field {
  FieldType type;
  std::string_view value;
};

// Splits a record of the expected kind into its fields; false when the bytes
// are not well formed.
bool Split(std::string_view bytes, RecordKind kind, std::vector<Field>* fields) {
  // The kind byte must match, so a note's record read as a note history fails here.
  if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != static_cast<uint8_t>(kind)) return false;
  size_t at = 1;
  while (at < bytes.size()) {
    // Each field needs five header bytes (type plus a 4-byte length); fewer left means the record
    // was cut short.
    if (bytes.size() - at < 5) return false;
    const auto type = static_cast<uint8_t>(bytes[at]);
    const uint64_t length = GetLe(bytes, at + 1, 4);
    at += 5;
    // Types above kBytes are unknown. The length is checked against what remains by subtraction,
    // so a huge length cannot wrap: with 10 bytes left and length 12, parsing fails.
    if (type > static_cast<uint8_t>(FieldType::kBytes) || bytes.size() - at < length) return false;
    fields->push_back({static_cast<FieldType>(type), bytes.substr(at, length)});
    at += length;
  }
  // A record holding only its kind byte yields no fields and still passes; each caller checks the
  // field count.
  return true;
}

bool AsInteger(const Field& f, int64_t* v) {
  // The value must be exactly 8 bytes; eight 0xff bytes read back as -1 through the
  // two's-complement cast.
  if (f.type != FieldType::kInteger || f.value.size() != 8) return false;
  *v = static_cast<int64_t>(GetLe(f.value, 0, 8));
  return true;
}
bool AsDate(const Field& f, DATE* v) {
  // bit_cast moves the raw 64 bits into the double without numeric conversion, so a DATE reads
  // back bit for bit.
  if (f.type != FieldType::kDate || f.value.size() != 8) return false;
  *v = std::bit_cast<double>(GetLe(f.value, 0, 8));
  return true;
}
bool AsText(const Field& f, std::u16string* v) {
  // An odd length cannot be whole UTF-16 code units; each byte pair, low byte first, becomes one
  // char16_t.
  if (f.type != FieldType::kText || f.value.size() % 2 != 0) return false;
  v->clear();
  for (size_t i = 0; i < f.value.size(); i += 2) {
    v->push_back(static_cast<char16_t>(GetLe(f.value, i, 2)));
  }
  return true;
}
bool AsKey(const Field& f, KeyBytes* v) {
  // Only a bytes field of exactly kKeyBytes is taken, so NULL or a short seal fails.
  if (f.type != FieldType::kBytes || f.value.size() != kKeyBytes) return false;
  std::memcpy(v->data(), f.value.data(), kKeyBytes);
  return true;
}

}  // namespace

// The length is 32 bits; callers cast their sizes to uint32_t.
void CanonicalWriter::Header(FieldType type, uint32_t length) {
  bytes_.push_back(static_cast<char>(type));
  PutLe(&bytes_, length, 4);
}

void CanonicalWriter::Null() { Header(FieldType::kNull, 0); }

void CanonicalWriter::Integer(int64_t v) {
  Header(FieldType::kInteger, 8);
  PutLe(&bytes_, static_cast<uint64_t>(v), 8);
}

void CanonicalWriter::Date(DATE v) {
  Header(FieldType::kDate, 8);
  PutLe(&bytes_, std::bit_cast<uint64_t>(v), 8);
}

void CanonicalWriter::Text(std::u16string_view v) {
  // The length counts bytes, two per code unit: "ab" gives 4, and 'a' is written as 61 00.
  Header(FieldType::kText, static_cast<uint32_t>(v.size() * 2));
  const size_t at = bytes_.size();
  // The buffer grows once, then the code units are stored through a pointer.
  bytes_.resize(at + v.size() * 2);
  char* p = bytes_.data() + at;
  for (char16_t c : v) {
    *p++ = static_cast<char>(c & 0xFF);
    *p++ = static_cast<char>(c >> 8);
  }
}

void CanonicalWriter::Bytes(std::span<const uint8_t> v) {
  Header(FieldType::kBytes, static_cast<uint32_t>(v.size()));
  bytes_.append(reinterpret_cast<const char*>(v.data()), v.size());
}

// Both a Date and a REAL become a date field, so the same row from either store gives the same
// bytes; a bool becomes an integer field, so true and the integer 1 seal alike; any other value
// becomes NULL.
void CanonicalWriter::Value(const kxdb::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) {
    Integer(*i);
  } else if (const auto* d = std::get_if<kxdb::Date>(&v)) {
    Date(d->value);
  } else if (const auto* r = std::get_if<double>(&v)) {
    Date(*r);  // the embedded store keeps DATETIME columns as REAL
  } else if (const auto* t = std::get_if<std::u16string>(&v)) {
    Text(*t);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    Integer(*b ? 1 : 0);
  } else if (const auto* blob = std::get_if<kxdb::Blob>(&v)) {
    Bytes({reinterpret_cast<const uint8_t*>(blob->bytes.data()), blob->bytes.size()});
  } else {
    Null();
  }
}

namespace {

// Where HasNotes sits in the layout's columns (it is not sealed).
size_t HasNotesIndex(StoreLayout layout) {
  // The statics are initialised once on first use, so later calls only compare layouts. A table
  // without HasNotes yields its column count, which no index reaches, so nothing is skipped.
  static const auto find = [](StoreLayout l) {
    const TableDef& table = EntryTableDef(l);
    for (size_t i = 0; i < table.columns.size(); ++i) {
      if (table.columns[i].name == u"HasNotes") return i;
    }
    return table.columns.size();
  };
  static const size_t identifiers = find(StoreLayout::kIdentifiers);
  static const size_t names = find(StoreLayout::kNames);
  return layout == StoreLayout::kNames ? names : identifiers;
}

// Both entry forms: `column(i)` is the value of the table's column i.
template <typename Column>
kx::Status WriteEntryForm(StoreLayout layout, size_t columns, const Column& column,
                          std::string* out) {
  const TableDef& table = EntryTableDef(layout);
  // A wrong width fails before anything is written, and out is left as it was.
  if (columns != table.columns.size()) {
    return kx::Status::InvalidArgument("entry row has " + std::to_string(columns) +
                                       " columns, the table " +
                                       std::to_string(table.columns.size()));
  }
  CanonicalWriter w(layout == StoreLayout::kNames ? RecordKind::kEntryNames
                                                  : RecordKind::kEntryIdentifiers);
  const size_t hasNotes = HasNotesIndex(layout);
  for (size_t i = 0; i < columns; ++i) {
    // Every column but HasNotes, in ordinal order, so setting HasNotes later does not change the
    // form.
    if (i != hasNotes) column(i, w);
  }
  *out = w.Take();
  return kx::Status::OK();
}

}  // namespace

kx::Status EntryForm(StoreLayout layout, const kxdb::Row& row, std::string* out) {
  return WriteEntryForm(
      layout, row.size(), [&](size_t i, CanonicalWriter& w) { w.Value(row[i]); }, out);
}

kx::Status EntryFormOfBoundRow(StoreLayout layout, const kxdb::Row& bound, size_t idPosition,
                               int64_t id, std::string* out) {
  // idPosition may equal bound.size(), which puts the ID last; anything beyond that has no column.
  if (idPosition > bound.size()) return kx::Status::InvalidArgument("no place for the entry's ID");
  return WriteEntryForm(
      layout, bound.size() + 1,
      [&](size_t i, CanonicalWriter& w) {
        if (i == idPosition) {
          w.Integer(id);
        } else {
          // Columns after the ID sit one place earlier in bound: with idPosition 2, table column 3
          // reads bound[2] and column 1 reads bound[1].
          w.Value(bound[i < idPosition ? i : i - 1]);
        }
      },
      out);
}

// Neither the kind nor the row width is checked; the logbook's name comes first, then each value.
std::string NoteRowForm(RecordKind kind, std::u16string_view logbook, const kxdb::Row& row) {
  CanonicalWriter w(kind);
  w.Text(logbook);
  for (const kxdb::Value& v : row) w.Value(v);
  return w.Take();
}

bool ParseNoteRow(std::string_view bytes, RecordKind kind, NoteRowKey* out) {
  std::vector<Field> f;
  const bool history = kind == RecordKind::kNoteHistory;
  // A history record needs at least six fields because its Kind is the fifth row column (field 5
  // after the logbook); a note needs only the logbook and its ID.
  if (!Split(bytes, kind, &f) || f.size() < (history ? 6u : 2u) || !AsText(f[0], &out->logbook) ||
      !AsInteger(f[1], &out->id)) {
    return false;
  }
  // For a note, noteId is its own row ID; a history record replaces it with NoteID below.
  out->noteId = out->id;
  out->historyKind.clear();
  // In a history record, f[2] is NoteID and f[5] is Kind; a NULL Kind fails because AsText
  // requires a text field.
  return !history || (AsInteger(f[2], &out->noteId) && AsText(f[5], &out->historyKind));
}

std::string ChainStartForm(const ChainStartRecord& r) {
  CanonicalWriter w(RecordKind::kChainStart);
  w.Integer(r.formatVersion);
  w.Bytes(r.keyCheck);
  w.Date(r.time);
  return w.Take();
}

std::string EpochEndForm(const EpochEndRecord& r) {
  CanonicalWriter w(RecordKind::kEpochEnd);
  w.Integer(r.epoch);
  w.Date(r.time);
  w.Integer(r.records);
  // The reason is stored as its int64 enum value.
  w.Integer(static_cast<int64_t>(r.reason));
  return w.Take();
}

std::string LogbookStartForm(const LogbookStartRecord& r) {
  CanonicalWriter w(RecordKind::kLogbookStart);
  w.Text(r.name);
  // An absent name or seal is written as NULL, so a logbook start always has six fields.
  OptionalText(&w, r.previousName);
  if (r.previousLastSeal) {
    w.Bytes(*r.previousLastSeal);
  } else {
    w.Null();
  }
  w.Integer(r.epoch);
  w.Date(r.time);
  w.Bytes(r.keyCheck);
  return w.Take();
}

std::string LogbookRemovalForm(const LogbookRemovalRecord& r) {
  CanonicalWriter w(RecordKind::kLogbookRemoval);
  w.Text(r.name);
  w.Date(r.firstTime);
  w.Date(r.lastTime);
  w.Integer(r.records);
  w.Bytes(r.lastSeal);
  // The parts field is written only when there are parts: none gives five fields, which the parser
  // also accepts. Each part adds its previousSeal and then its lastSeal.
  if (!r.parts.empty()) {
    std::vector<uint8_t> parts;
    parts.reserve(r.parts.size() * 2 * kKeyBytes);
    for (const RemovedPart& p : r.parts) {
      parts.insert(parts.end(), p.previousSeal.begin(), p.previousSeal.end());
      parts.insert(parts.end(), p.lastSeal.begin(), p.lastSeal.end());
    }
    w.Bytes(parts);
  }
  return w.Take();
}

std::string LogbookSetAsideForm(const LogbookSetAsideRecord& r) {
  CanonicalWriter w(RecordKind::kLogbookSetAside);
  w.Text(r.name);
  w.Text(r.file);
  w.Date(r.time);
  w.Bytes(r.lastSeal);
  w.Integer(r.epoch);
  w.Integer(r.records);
  return w.Take();
}

// The kind is not checked here; ParseSealingSwitch accepts only kSealingOff and kSealingOn.
std::string SealingSwitchForm(RecordKind kind, const SealingSwitchRecord& r) {
  CanonicalWriter w(kind);
  w.Date(r.time);
  w.Text(r.user);
  w.Text(r.machine);
  return w.Take();
}

bool ParseEpochEnd(std::string_view bytes, EpochEndRecord* out) {
  std::vector<Field> f;
  int64_t reason = 0;
  if (!Split(bytes, RecordKind::kEpochEnd, &f) || f.size() != 4 || !AsInteger(f[0], &out->epoch) ||
      !AsDate(f[1], &out->time) || !AsInteger(f[2], &out->records) || !AsInteger(f[3], &reason)) {
    return false;
  }
  out->reason = static_cast<EpochEndReason>(reason);
  return true;
}

bool ParseChainStart(std::string_view bytes, ChainStartRecord* out) {
  std::vector<Field> f;
  // The field order must mirror ChainStartForm: version, key check, time.
  return Split(bytes, RecordKind::kChainStart, &f) && f.size() == 3 &&
         AsInteger(f[0], &out->formatVersion) && AsKey(f[1], &out->keyCheck) &&
         AsDate(f[2], &out->time);
}

bool ParseLogbookStart(std::string_view bytes, LogbookStartRecord* out) {
  std::vector<Field> f;
  if (!Split(bytes, RecordKind::kLogbookStart, &f) || f.size() != 6 || !AsText(f[0], &out->name)) {
    return false;
  }
  // Each optional is reset before it is read, so a reused out keeps no value from an earlier
  // record.
  out->previousName.reset();
  if (f[1].type != FieldType::kNull) {
    std::u16string prev;
    if (!AsText(f[1], &prev)) return false;
    out->previousName = std::move(prev);
  }
  out->previousLastSeal.reset();
  if (f[2].type != FieldType::kNull) {
    KeyBytes seal;
    if (!AsKey(f[2], &seal)) return false;
    out->previousLastSeal = seal;
  }
  return AsInteger(f[3], &out->epoch) && AsDate(f[4], &out->time) && AsKey(f[5], &out->keyCheck);
}

bool ParseLogbookRemoval(std::string_view bytes, LogbookRemovalRecord* out) {
  std::vector<Field> f;
  if (!Split(bytes, RecordKind::kLogbookRemoval, &f) || (f.size() != 5 && f.size() != 6) ||
      !AsText(f[0], &out->name) || !AsDate(f[1], &out->firstTime) ||
      !AsDate(f[2], &out->lastTime) || !AsInteger(f[3], &out->records) ||
      !AsKey(f[4], &out->lastSeal)) {
    return false;
  }
  // The parts are cleared first, so a five-field record leaves none behind from an earlier parse.
  out->parts.clear();
  if (f.size() == 5) return true;
  const std::string_view parts = f[5].value;
  // A sixth field must be non-empty bytes made of whole seal pairs; an empty one is refused
  // because the writer leaves the field out instead, and a lone extra seal (half a pair) fails.
  if (f[5].type != FieldType::kBytes || parts.empty() || parts.size() % (2 * kKeyBytes) != 0) {
    return false;
  }
  // Pairs are read in chain order, each giving previousSeal then lastSeal.
  for (size_t at = 0; at < parts.size(); at += 2 * kKeyBytes) {
    RemovedPart p;
    std::memcpy(p.previousSeal.data(), parts.data() + at, kKeyBytes);
    std::memcpy(p.lastSeal.data(), parts.data() + at + kKeyBytes, kKeyBytes);
    out->parts.push_back(p);
  }
  return true;
}

bool ParseLogbookSetAside(std::string_view bytes, LogbookSetAsideRecord* out) {
  std::vector<Field> f;
  return Split(bytes, RecordKind::kLogbookSetAside, &f) && f.size() == 6 &&
         AsText(f[0], &out->name) && AsText(f[1], &out->file) && AsDate(f[2], &out->time) &&
         AsKey(f[3], &out->lastSeal) && AsInteger(f[4], &out->epoch) &&
         AsInteger(f[5], &out->records);
}

bool ParseSealingSwitch(std::string_view bytes, RecordKind kind, SealingSwitchRecord* out) {
  std::vector<Field> f;
  // The kind is checked before Split, so only the two switch kinds parse, each against its own
  // kind byte.
  return (kind == RecordKind::kSealingOff || kind == RecordKind::kSealingOn) &&
         Split(bytes, kind, &f) && f.size() == 3 && AsDate(f[0], &out->time) &&
         AsText(f[1], &out->user) && AsText(f[2], &out->machine);
}

}  // namespace kxls::seal
