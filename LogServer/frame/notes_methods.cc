// IKXHistoricalLogNotes and IKXLogNoteHistory: notes attached to entries and
// their versions, handed to the caller in CoTaskMemAlloc arrays of BSTRs,
// ids and dates.
#include <functional>
#include <new>
#include <vector>

#include "frame/server_object.h"
#include "history/entry_notes.h"
#include "kx/oleauto.h"
#include "kx/utf.h"
#include "kx/bstr.h"

namespace kxls {
namespace {


template <typename T>
T* Allocate(size_t n) {
  return static_cast<T*>(CoTaskMemAlloc(n * sizeof(T)));
}

void FreeStringArray(BSTR* a, size_t n) {
  if (!a) return;
  for (size_t i = 0; i < n; ++i) SysFreeString(a[i]);
  CoTaskMemFree(a);
}

// The caller's out-arrays of a listing of n rows, one column at a time; a
// column whose pointer is null is not filled. Finish hands them over all or
// nothing: E_OUTOFMEMORY leaves every pointer none and nothing allocated. An
// empty listing writes no array.
class ArrayHandOver {
 public:
  explicit ArrayHandOver(size_t n) : n_(n) {}
  ArrayHandOver(const ArrayHandOver&) = delete;
  ArrayHandOver& operator=(const ArrayHandOver&) = delete;

  // A column of numbers or dates: value(i) of row i.
  template <typename T, typename Value>
  void Values(T** out, Value value) {
    if (!out || n_ == 0) return;
    T* array = failed_ ? nullptr : Allocate<T>(n_);
    if (array) {
      for (size_t i = 0; i < n_; ++i) array[i] = value(i);
    } else {
      failed_ = true;
    }
    columns_.push_back({array, 0, false, [out](void* a) { *out = static_cast<T*>(a); }});
  }
  // A column of texts: text(i) of row i, as a BSTR the caller frees.
  template <typename Text>
  void Texts(BSTR** out, Text text) {
    if (!out || n_ == 0) return;
    BSTR* array = failed_ ? nullptr : Allocate<BSTR>(n_);
    size_t filled = 0;
    for (; array && filled < n_; ++filled) {
      BSTR b = kx::NewBstr(text(filled));
      if (!b) break;
      array[filled] = b;
    }
    if (!array || filled < n_) failed_ = true;
    columns_.push_back({array, filled, true, [out](void* a) { *out = static_cast<BSTR*>(a); }});
  }

  HRESULT Finish(LONG* count) {
    if (count) *count = 0;
    if (n_ == 0) return S_OK;
    for (Column& c : columns_) {
      if (failed_) {
        if (c.texts) {
          FreeStringArray(static_cast<BSTR*>(c.array), c.filled);
        } else {
          CoTaskMemFree(c.array);
        }
        c.array = nullptr;
      }
      c.assign(c.array);
    }
    if (failed_) return E_OUTOFMEMORY;
    if (count) *count = static_cast<LONG>(n_);
    return S_OK;
  }

 private:
  struct Column {
    void* array;
    size_t filled;  // texts: the strings allocated
    bool texts;
    std::function<void(void*)> assign;  // into the caller's pointer
  };
  size_t n_;
  bool failed_ = false;
  std::vector<Column> columns_;
};

// A listing of notes in the arrays asked for (entryIds only by
// GetLogFileNotes).
HRESULT HandOverNotes(const std::vector<EntryNote>& notes, LONG** ids, LONG** entryIds,
                      BSTR** users, DATE** stamps, BSTR** texts, LONG* count) {
  ArrayHandOver out(notes.size());
  out.Values(ids, [&](size_t i) { return LONG{notes[i].id}; });
  out.Values(entryIds, [&](size_t i) { return LONG{notes[i].entryId}; });
  out.Texts(users, [&](size_t i) { return std::u16string_view(notes[i].user); });
  out.Values(stamps, [&](size_t i) { return notes[i].date; });
  out.Texts(texts, [&](size_t i) { return std::u16string_view(notes[i].text); });
  return out.Finish(count);
}

// What clients are told: S_FALSE for notes that are not there or cannot be
// read or opened, the store's failure for a change that could not be made.
HRESULT NotesResult(const kx::Status& st) {
  if (st.ok()) return S_OK;
  return st.IsNotFound() ? S_FALSE : st.ToHResult();
}

}  // namespace

HRESULT CKXEInterface::AddLogNote(ULONG dwClientCookie, BSTR bstrFile, LONG lLogID,
                                  DATE dTimeStamp, BSTR bstrNote, LONG* plNoteID) {
  int32_t id = 0;
  const kx::Status added = notes().AddEntryNote(dwClientCookie, kx::AsView(bstrFile), lLogID,
                                                dTimeStamp, kx::AsView(bstrNote), &id);
  if (plNoteID) *plNoteID = id;
  return NotesResult(added);
}

HRESULT CKXEInterface::GetLogNotes(BSTR bstrFile, LONG lLogID, LONG** pplNoteIDs,
                                   BSTR** ppbstrUsers, DATE** ppdTimeStamps,
                                   BSTR** ppbstrNotes, LONG* plNotes) {
  if (plNotes) *plNotes = 0;
  std::vector<EntryNote> notes;
  const kx::Status read = this->notes().ReadEntryNotes(kx::AsView(bstrFile), lLogID, &notes);
  if (!read.ok()) return NotesResult(read);
  return HandOverNotes(notes, pplNoteIDs, nullptr, ppbstrUsers, ppdTimeStamps, ppbstrNotes,
                       plNotes);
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
  const kx::Status read = this->notes().ReadLogbookNotes(kx::AsView(bstrFile), selection, &notes);
  if (!read.ok()) return NotesResult(read);
  return HandOverNotes(notes, pplNoteIDs, pplLogIDs, ppbstrUsers, ppdTimeStamps, ppbstrNotes,
                       plNotes);
}

HRESULT CKXEInterface::ChangeLogNote(BSTR bstrFile, LONG lNoteID, BSTR bstrNote) {
  return NotesResult(notes().ChangeEntryNote(kx::AsView(bstrFile), lNoteID, kx::AsView(bstrNote)));
}

HRESULT CKXEInterface::RemoveLogNote(BSTR bstrFile, LONG lNoteID) {
  return NotesResult(notes().RemoveEntryNote(kx::AsView(bstrFile), lNoteID));
}

HRESULT CKXEInterface::ChangeLogNoteWithReason(ULONG dwClientCookie, BSTR bstrFile,
                                               LONG lNoteID, BSTR bstrNote, BSTR bstrReason) {
  return NotesResult(notes().ChangeEntryNote(kx::AsView(bstrFile), lNoteID, kx::AsView(bstrNote),
                                             {dwClientCookie, kx::AsView(bstrReason)}));
}

HRESULT CKXEInterface::RemoveLogNoteWithReason(ULONG dwClientCookie, BSTR bstrFile,
                                               LONG lNoteID, BSTR bstrReason) {
  return NotesResult(notes().RemoveEntryNote(kx::AsView(bstrFile), lNoteID,
                                             {dwClientCookie, kx::AsView(bstrReason)}));
}

HRESULT CKXEInterface::GetLogNoteHistory(BSTR bstrFile, LONG lNoteID, LONG** pplVersions,
                                         tagNOTE_VERSION_KIND** ppKinds, LONG** pplLogIDs,
                                         BSTR** ppbstrUsers, DATE** ppdTimeStamps,
                                         BSTR** ppbstrReasons, BSTR** ppbstrOldNotes,
                                         BSTR** ppbstrNewNotes, LONG* plVersions) {
  if (plVersions) *plVersions = 0;
  std::vector<NoteVersion> v;
  const kx::Status read = notes().ReadNoteHistory(kx::AsView(bstrFile), lNoteID, &v);
  if (!read.ok()) return NotesResult(read);
  ArrayHandOver out(v.size());
  out.Values(pplVersions, [&](size_t i) { return LONG{v[i].version}; });
  out.Values(ppKinds, [&](size_t i) { return v[i].kind; });
  out.Values(pplLogIDs, [&](size_t i) { return LONG{v[i].entryId}; });
  out.Texts(ppbstrUsers, [&](size_t i) { return std::u16string_view(v[i].user); });
  out.Values(ppdTimeStamps, [&](size_t i) { return v[i].date; });
  out.Texts(ppbstrReasons, [&](size_t i) { return std::u16string_view(v[i].reason); });
  out.Texts(ppbstrOldNotes, [&](size_t i) { return std::u16string_view(v[i].oldText); });
  out.Texts(ppbstrNewNotes, [&](size_t i) { return std::u16string_view(v[i].newText); });
  return out.Finish(plVersions);
}

}  // namespace kxls
