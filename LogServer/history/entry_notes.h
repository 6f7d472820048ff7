// Notes on logbook entries. A note lives in the notes table of its entry's
// logbook ("Notes" in a logbook file, "Notes#<logbook>" on a server store),
// numbered per table from 1; the entry's HasNotes is set by its first note
// and cleared with its last. An empty logbook name is the current logbook.
//
// A change or removal first writes the note's earlier version into the
// history table beside the notes ("NoteHistory" in a file,
// "NoteHistory#<logbook>" on a server store), in the same transaction.
//
// The writers take the Logbook lock; each operation opens the logbook's
// store, works in one transaction and closes it again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/note_history.h"
#include "kx/status.h"
#include "kx/types.h"

namespace kxls {

class CurrentLogbook;
class LogbookHost;
class LogbookIndex;

// Stored widths: a note's text and its author, in UTF-16 units.
inline constexpr size_t kNoteTextUnits = 1020;
inline constexpr size_t kNoteUserUnits = 50;
// Widths notes are read with, including the terminator.
inline constexpr size_t kNoteReadUserWidth = 51;
inline constexpr size_t kNoteReadTextWidth = 1024;

struct EntryNote {
  int32_t id = 0;
  int32_t entryId = 0;
  DATE date = 0;
  std::u16string user;
  std::u16string text;
};

// Which notes of a logbook to list: by author (ASCII letters ignoring case,
// as the entry queries read users) and by time; 0 = open.
struct NoteSelection {
  std::u16string user;
  DATE from = 0;
  DATE to = 0;
};

// Who changes a note and why, for the history row: the client's user as
// AddEntryNote finds the author (cookie 0: nobody), and a reason (empty: none).
struct NoteChange {
  ULONG cookie = 0;
  std::u16string_view reason;
};

// One version of a note (see IKXLogNoteHistory::GetLogNoteHistory).
struct NoteVersion {
  int32_t version = 0;
  tagNOTE_VERSION_KIND kind = NOTE_ADDED;
  int32_t entryId = 0;
  std::u16string user;
  DATE date = 0;
  std::u16string reason, oldText, newText;
};

class EntryNotes {
 public:
  // The host gives the settings, the sealer of notes and the client look-up
  // of authors; the logbook and the index name the stores.
  EntryNotes(LogbookHost& host, CurrentLogbook& logbook, LogbookIndex& index)
      : host_(host), logbook_(logbook), index_(index) {}

  // Adds a note to entry entryId: OK with *noteId the new number; NotFound
  // with 0 when the logbook cannot be opened or has no such entry; OK with
  // 0 when the store refused the row (reported). stamp 0 = now.
  kx::Status AddEntryNote(ULONG cookie, std::u16string_view logbook, int32_t entryId, DATE stamp,
                          std::u16string_view text, int32_t* noteId);

  // The notes of one entry, or the notes of the logbook the selection
  // picks. NotFound when the logbook or its notes cannot be read.
  kx::Status ReadEntryNotes(std::u16string_view logbook, int32_t entryId,
                            std::vector<EntryNote>* notes);
  kx::Status ReadLogbookNotes(std::u16string_view logbook, const NoteSelection& selection,
                              std::vector<EntryNote>* notes);

  // A note's new text (author, time and the entry's HasNotes stay):
  // NotFound when there is no such note or the logbook cannot be opened;
  // the store's failure when the change or its history row cannot be
  // written, and then nothing changed.
  kx::Status ChangeEntryNote(std::u16string_view logbook, int32_t noteId, std::u16string_view text,
                             const NoteChange& change = {});

  // Removes a note and clears its entry's HasNotes with the last one: OK
  // when the note was there, else NotFound; the store's failure as above.
  kx::Status RemoveEntryNote(std::u16string_view logbook, int32_t noteId,
                             const NoteChange& change = {});

  // Every version of the notes numbered noteId, oldest first, read from the
  // history and the note in one snapshot. NotFound when the logbook cannot
  // be opened or read.
  kx::Status ReadNoteHistory(std::u16string_view logbook, int32_t noteId,
                             std::vector<NoteVersion>* versions);

 private:
  LogbookHost& host_;
  CurrentLogbook& logbook_;
  LogbookIndex& index_;
};

}  // namespace kxls
