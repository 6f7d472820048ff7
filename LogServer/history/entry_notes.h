// Notes on logbook entries. A note lives in the notes table of its entry's
// logbook ("Notes" in a logbook file, "Notes#<logbook>" on a server store),
// numbered per table from 1; the entry's HasNotes is set by its first note
// and cleared with its last. An empty logbook name is the current logbook.
//
// The writers take the Logbook lock; each operation opens the logbook's
// store, works in one transaction and closes it again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx/types.h"

namespace kxls {

class CKXEInterface;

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

// Adds a note to entry entryId: S_OK with *noteId the new number; S_FALSE
// with 0 when the logbook cannot be opened or has no such entry; S_OK with
// 0 when the store refused the row. stamp 0 = now.
HRESULT AddEntryNote(CKXEInterface& server, ULONG cookie, std::u16string_view logbook,
                     int32_t entryId, DATE stamp, std::u16string_view text, int32_t* noteId);

// The notes of one entry, or the notes of the logbook the selection picks.
// S_FALSE when the logbook or its notes cannot be read.
HRESULT ReadEntryNotes(CKXEInterface& server, std::u16string_view logbook, int32_t entryId,
                       std::vector<EntryNote>* notes);
HRESULT ReadLogbookNotes(CKXEInterface& server, std::u16string_view logbook,
                         const NoteSelection& selection, std::vector<EntryNote>* notes);

// A note's new text (author, time and the entry's HasNotes stay): S_FALSE
// when there is no such note or the logbook cannot be opened.
HRESULT ChangeEntryNote(CKXEInterface& server, std::u16string_view logbook, int32_t noteId,
                        std::u16string_view text);

// Removes a note and clears its entry's HasNotes with the last one: S_OK
// when the note was there, else S_FALSE.
HRESULT RemoveEntryNote(CKXEInterface& server, std::u16string_view logbook, int32_t noteId);

}  // namespace kxls
