// The versions of notes on logbook entries: an interface of the log server
// beside the ones of kestrix/logserver.h, answered by the same object
// (QueryInterface from any of its interfaces). IKXHistoricalLogNotes'
// ChangeLogNote and RemoveLogNote keep the earlier versions too; this
// interface adds who changes and why, and reads the versions back.
#pragma once

#include "kx/oleauto.h"

inline constexpr IID IID_IKXLogNoteHistory = {
    0x0FD97B57, 0xE703, 0x4CAE, {0xAC, 0x83, 0xE8, 0x6E, 0xD6, 0x50, 0xC1, 0x8A}};

// What made a version of a note (32 bits).
enum tagNOTE_VERSION_KIND : int32_t {
  NOTE_ADDED = 0,    // the note as AddLogNote stored it: version 1
  NOTE_CHANGED = 1,  // a new text
  NOTE_REMOVED = 2,  // the note was removed; the version has no text
};
static_assert(sizeof(tagNOTE_VERSION_KIND) == 4);

struct IKXLogNoteHistory : IUnknown {
  // ChangeLogNote and RemoveLogNote with the changing client (its cookie,
  // read as AddLogNote reads the author's) and a reason (null or empty: none),
  // both kept in the history row of the change. Same results: S_OK; S_FALSE
  // when the logbook cannot be opened or has no such note; a failure code
  // when the store refused the change, which then changed nothing.
  virtual HRESULT ChangeLogNoteWithReason(ULONG dwClientCookie, BSTR bstrFile, LONG lNoteID,
                                          BSTR bstrNote, BSTR bstrReason) = 0;
  virtual HRESULT RemoveLogNoteWithReason(ULONG dwClientCookie, BSTR bstrFile, LONG lNoteID,
                                          BSTR bstrReason) = 0;
  // Every version of the notes numbered lNoteID in the logbook, oldest first:
  // the version number (1 for the note as added), its kind, the entry, who
  // made it and when (version 1: the note's author and time as the note keeps
  // them; later versions: the changing user and the UTC time of the change),
  // the reason, the text before and the text after (empty for a removal). A
  // number drawn again after a removal starts again at version 1. Arrays as
  // GetLogNotes hands them (CoTaskMemAlloc, BSTRs the caller frees; a null
  // pointer is not filled; none for no versions). S_FALSE when the logbook
  // cannot be opened or read.
  virtual HRESULT GetLogNoteHistory(BSTR bstrFile, LONG lNoteID, LONG** pplVersions,
                                    tagNOTE_VERSION_KIND** ppKinds, LONG** pplLogIDs,
                                    BSTR** ppbstrUsers, DATE** ppdTimeStamps,
                                    BSTR** ppbstrReasons, BSTR** ppbstrOldNotes,
                                    BSTR** ppbstrNewNotes, LONG* plVersions) = 0;
};
