// The notes a seal chain vouches for, and the check of the logbooks' note
// tables against them. A note's records sit in the chain wherever it ended
// when the note was written (the note itself stays in its own logbook), so
// the chain proves the records and this check proves that the Notes and
// NoteHistory tables still hold exactly what they say: every row the latest
// sealed form of its note or its sealed version, every note the chain still
// counts there.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kx/types.h"
#include "store/store.h"
#include "seal/canonical_form.h"

namespace kxls {

struct NoteMismatch {
  const char* kind;   // "changed", "removed", "inserted"
  bool history;       // a version in NoteHistory (else a note in Notes)
  int64_t id;         // the row's ID
  std::string detail;
};

class NoteLedger {
 public:
  // foldCase: logbook names ignore ASCII case (files, as the file index
  // has them); a server's table names are exact.
  explicit NoteLedger(bool foldCase) : foldCase_(foldCase) {}
  // Takes a record of the chain in chain order; records of other kinds are
  // passed over. False for a note record whose bytes are not well formed.
  bool Add(seal::RecordKind kind, std::string_view record);
  // Checks one logbook's note tables.
  kx::Status CheckLogbook(kxdb::Connection& db, bool server, std::u16string_view logbook,
                          std::optional<NoteMismatch>* mismatch) const;

 private:
  using Key = std::pair<std::u16string, int64_t>;  // (logbook as compared, row ID)
  struct Sealed {
    std::u16string logbook;  // as the record spells it
    std::string record;
  };
  Key KeyOf(std::u16string_view logbook, int64_t id) const;
  std::map<Key, Sealed> notes_;     // the latest sealed form of each note still there
  std::map<Key, Sealed> versions_;  // every sealed version
  bool foldCase_;
};

}  // namespace kxls
