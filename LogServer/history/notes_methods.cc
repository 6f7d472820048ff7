// IKXHistoricalLogNotes: notes attached to entries, handed to the caller in
// CoTaskMemAlloc arrays of BSTRs, ids and dates.
#include <new>

#include "frame/server_object.h"
#include "history/entry_notes.h"
#include "kx/oleauto.h"
#include "kx/utf.h"

namespace kxls {
namespace {

// The caller's out-arrays of a listing; a missing pointer is not filled.
struct NoteArrays {
  LONG** ids = nullptr;
  LONG** entryIds = nullptr;
  BSTR** users = nullptr;
  DATE** stamps = nullptr;
  BSTR** texts = nullptr;
};

// The copy is made by length, so embedded null characters are kept; a null result means the
// allocation failed.
BSTR Copy(std::u16string_view s) {
  return SysAllocStringLen(s.data(), static_cast<uint32_t>(s.size()));
}

template <typename T>
T* Allocate(size_t n) {
  return static_cast<T*>(CoTaskMemAlloc(n * sizeof(T)));
}

// Only the first n strings are freed, the ones HandOver has stored, and then the array itself; a
// null array is skipped.
void FreeStrings(BSTR* a, size_t n) {
  if (!a) return;
  for (size_t i = 0; i < n; ++i) SysFreeString(a[i]);
  CoTaskMemFree(a);
}

// Fills the asked arrays; E_OUTOFMEMORY leaves every pointer none and
// nothing allocated. An empty listing writes no array.
HRESULT HandOver(const std::vector<EntryNote>& notes, const NoteArrays& out, LONG* count) {
  // The count is zeroed first, so a failed or empty call reports zero notes.
  if (count) *count = 0;
  const size_t n = notes.size();
  if (n == 0) return S_OK;
  LONG* ids = out.ids ? Allocate<LONG>(n) : nullptr;
  LONG* entryIds = out.entryIds ? Allocate<LONG>(n) : nullptr;
  BSTR* users = out.users ? Allocate<BSTR>(n) : nullptr;
  DATE* stamps = out.stamps ? Allocate<DATE>(n) : nullptr;
  BSTR* texts = out.texts ? Allocate<BSTR>(n) : nullptr;
  // ok holds only when every requested array was allocated; an array the caller did not ask for
  // stays null and does not count.
  bool ok = (!out.ids || ids) && (!out.entryIds || entryIds) && (!out.users || users) &&
            (!out.stamps || stamps) && (!out.texts || texts);
  size_t filled = 0;  // strings allocated so far in users and texts
  // filled counts the entries whose strings are stored, so the failure path frees exactly those
  // strings.
  for (; ok && filled < n; ++filled) {
    const EntryNote& note = notes[filled];
    if (ids) ids[filled] = note.id;
    if (entryIds) entryIds[filled] = note.entryId;
    if (stamps) stamps[filled] = note.date;
    BSTR user = users ? Copy(note.user) : nullptr;
    BSTR text = texts ? Copy(note.text) : nullptr;
    // When one of an entry's two strings fails, the other one is freed here because it is not in
    // its array yet; SysFreeString ignores null.
    if ((users && !user) || (texts && !text)) {
      SysFreeString(user);
      SysFreeString(text);
      ok = false;
      break;
    }
    if (users) users[filled] = user;
    if (texts) texts[filled] = text;
  }
  if (!ok) {
    CoTaskMemFree(ids);
    CoTaskMemFree(entryIds);
    CoTaskMemFree(stamps);
    FreeStrings(users, filled);
    FreeStrings(texts, filled);
    if (out.ids) *out.ids = nullptr;
    if (out.entryIds) *out.entryIds = nullptr;
    if (out.users) *out.users = nullptr;
    if (out.stamps) *out.stamps = nullptr;
    if (out.texts) *out.texts = nullptr;
    return E_OUTOFMEMORY;
  }
  // Out-pointers are written only after every array is complete, so the caller never gets a
  // partial listing.
  if (out.ids) *out.ids = ids;
  if (out.entryIds) *out.entryIds = entryIds;
  if (out.users) *out.users = users;
  if (out.stamps) *out.stamps = stamps;
  if (out.texts) *out.texts = texts;
  if (count) *count = static_cast<LONG>(n);
  return S_OK;
}

}  // namespace

HRESULT CKXEInterface::AddLogNote(ULONG dwClientCookie, BSTR bstrFile, LONG lLogID,
                                  DATE dTimeStamp, BSTR bstrNote, LONG* plNoteID) {
  // plNoteID is written whatever hr is, with 0 unless AddEntryNote stored an id.
  int32_t id = 0;
  const HRESULT hr = AddEntryNote(*this, dwClientCookie, kx::AsView(bstrFile), lLogID,
                                  dTimeStamp, kx::AsView(bstrNote), &id);
  if (plNoteID) *plNoteID = id;
  return hr;
}

HRESULT CKXEInterface::GetLogNotes(BSTR bstrFile, LONG lLogID, LONG** pplNoteIDs,
                                   BSTR** ppbstrUsers, DATE** ppdTimeStamps,
                                   BSTR** ppbstrNotes, LONG* plNotes) {
  if (plNotes) *plNotes = 0;
  std::vector<EntryNote> notes;
  HRESULT hr = ReadEntryNotes(*this, kx::AsView(bstrFile), lLogID, &notes);
  // Any result other than S_OK, including success codes such as S_FALSE, returns with no arrays
  // written and the count left at zero.
  if (hr != S_OK) return hr;
  // This call lists one entry's notes, so out.entryIds stays null and no entry-ID array is built.
  NoteArrays out;
  out.ids = pplNoteIDs;
  out.users = ppbstrUsers;
  out.stamps = ppdTimeStamps;
  out.texts = ppbstrNotes;
  return HandOver(notes, out, plNotes);
}

HRESULT CKXEInterface::GetLogFileNotes(BSTR bstrFile, BSTR bstrUser, DATE dFromStamp,
                                       DATE dToStamp, LONG** pplNoteIDs, LONG** pplLogIDs,
                                       BSTR** ppbstrUsers, DATE** ppdTimeStamps,
                                       BSTR** ppbstrNotes, LONG* plNotes) {
  if (plNotes) *plNotes = 0;
  NoteSelection selection;
  selection.user = std::u16string(kx::AsView(bstrUser));
  selection.from = dFromStamp;
  selection.to = dToStamp;
  std::vector<EntryNote> notes;
  HRESULT hr = ReadLogbookNotes(*this, kx::AsView(bstrFile), selection, &notes);
  if (hr != S_OK) return hr;
  NoteArrays out;
  out.ids = pplNoteIDs;
  // pplLogIDs receives each note's entryId.
  out.entryIds = pplLogIDs;
  out.users = ppbstrUsers;
  out.stamps = ppdTimeStamps;
  out.texts = ppbstrNotes;
  return HandOver(notes, out, plNotes);
}

// The caller's strings are passed on as views, and ChangeEntryNote's result is returned unchanged.
HRESULT CKXEInterface::ChangeLogNote(BSTR bstrFile, LONG lNoteID, BSTR bstrNote) {
  return ChangeEntryNote(*this, kx::AsView(bstrFile), lNoteID, kx::AsView(bstrNote));
}

HRESULT CKXEInterface::RemoveLogNote(BSTR bstrFile, LONG lNoteID) {
  return RemoveEntryNote(*this, kx::AsView(bstrFile), lNoteID);
}

}  // namespace kxls
