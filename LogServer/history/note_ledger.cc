/*
 * Collects from a seal chain the latest sealed form of each note and every sealed note version,
 * keyed by logbook name and row ID, then compares a logbook's Notes and NoteHistory tables with
 * them. Add must get the records in chain order, so that a later note record replaces an earlier
 * one and a removal drops the note. CheckLogbook reports only the first row it finds that was
 * inserted, changed or removed.
 */
#include "history/note_ledger.h"

#include <vector>

#include "kx/utf.h"
#include "store/schema.h"

namespace kxls {
namespace {

std::u16string FoldAscii(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    // Only A to Z are folded, so names that differ in non-ASCII case stay separate keys.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

}  // namespace

NoteLedger::Key NoteLedger::KeyOf(std::u16string_view logbook, int64_t id) const {
  return {foldCase_ ? FoldAscii(logbook) : std::u16string(logbook), id};
}

bool NoteLedger::Add(seal::RecordKind kind, std::string_view record) {
  // Records of other kinds are accepted and not kept, so Add returns false only for a malformed
  // note record.
  if (kind != seal::RecordKind::kNote && kind != seal::RecordKind::kNoteHistory) return true;
  seal::NoteRowKey key;
  if (!seal::ParseNoteRow(record, kind, &key)) return false;
  if (kind == seal::RecordKind::kNote) {
    // A later record of the same note overwrites the earlier one. The logbook is stored as the
    // record spells it, because NoteRowForm rebuilds the record with that spelling.
    notes_[KeyOf(key.logbook, key.id)] = {key.logbook, std::string(record)};
    return true;
  }
  versions_[KeyOf(key.logbook, key.id)] = {key.logbook, std::string(record)};
  // A removal ends the note: a note drawn again with its number is a new one.
  if (key.historyKind == u"remove") notes_.erase(KeyOf(key.logbook, key.noteId));
  return true;
}

kx::Status NoteLedger::CheckLogbook(kxdb::Connection& db, bool server, std::u16string_view logbook,
                                    std::optional<NoteMismatch>* mismatch) const {
  const kxdb::Dialect& d = db.dialect();
  struct Table {
    std::u16string name;
    seal::RecordKind kind;
    const std::map<Key, Sealed>* sealed;
  };
  // A server store has one pair of tables per logbook, named by prefix plus logbook; a file store
  // has fixed table names.
  const Table tables[] = {
      {server ? std::u16string(kNotesTablePrefix) + std::u16string(logbook)
              : std::u16string(NotesTableDef().name),
       seal::RecordKind::kNote, &notes_},
      {server ? std::u16string(kNoteHistoryTablePrefix) + std::u16string(logbook)
              : std::u16string(NoteHistoryTableDef().name),
       seal::RecordKind::kNoteHistory, &versions_},
  };
  const std::u16string folded = foldCase_ ? FoldAscii(logbook) : std::u16string(logbook);
  for (const Table& t : tables) {
    const bool history = t.kind == seal::RecordKind::kNoteHistory;
    const char* what = history ? "version" : "note";
    bool exists = false;
    kx::Status st = db.TableExists(t.name, &exists);
    if (!st.ok()) return st;
    // The IDs met in the table; the loop below uses them to find sealed rows that the table no
    // longer holds.
    std::map<int64_t, bool> seen;
    if (exists) {
      st = db.QueryEach(u"SELECT * FROM " + d.QuoteIdentifier(t.name) + u" ORDER BY " +
                            d.QuoteIdentifier(u"ID"),
                        {}, [&](const kxdb::Row& row) {
                          const auto* id = row.empty() ? nullptr : std::get_if<int64_t>(&row[0]);
                          // The first column must be an integer ID. Returning false stops
                          // QueryEach at the first mismatch.
                          if (!id) {
                            *mismatch = NoteMismatch{"inserted", history, 0,
                                                     std::string("a ") + what + " row without ID"};
                            return false;
                          }
                          seen[*id] = true;
                          auto it = t.sealed->find({folded, *id});
                          if (it == t.sealed->end()) {
                            *mismatch = NoteMismatch{"inserted", history, *id,
                                                     std::string("the ") + what +
                                                         " is in no sealed record"};
                            return false;
                          }
                          if (seal::NoteRowForm(t.kind, it->second.logbook, row) !=
                              it->second.record) {
                            *mismatch = NoteMismatch{"changed", history, *id,
                                                     std::string("the ") + what +
                                                         " differs from its sealed record"};
                            return false;
                          }
                          return true;
                        });
      if (!st.ok()) return st;
      // A mismatch found by the callback ends the check with an OK status, so the caller must read
      // *mismatch and not only the status.
      if (*mismatch) return kx::Status::OK();
    }
    // Keys sort by logbook and then by ID. Starting at INT64_MIN and stopping when the logbook
    // changes visits exactly this logbook's sealed rows.
    for (auto it = t.sealed->lower_bound({folded, INT64_MIN});
         it != t.sealed->end() && it->first.first == folded; ++it) {
      if (!seen.count(it->first.second)) {
        *mismatch = NoteMismatch{"removed", history, it->first.second,
                                 std::string("a sealed ") + what + " is not in the logbook"};
        return kx::Status::OK();
      }
    }
  }
  return kx::Status::OK();
}

}  // namespace kxls
