// LogService: notes on entries, through IKXHistoricalLogNotes and their
// versions through IKXLogNoteHistory. A note is reached through the entry
// it belongs to, so a client cannot change a note by number alone in some
// other entry of the logbook.
#include <algorithm>

#include "kx/bstr.h"
#include "kx/utf.h"
#include "log_service.h"

namespace kxlogd {
namespace {


}  // namespace

// Keeps one KernelClient per user in noters_, made on the first call for that user and reused
// afterwards, so each user keeps one cookie. notersMu_ guards the map against concurrent requests.
ULONG LogService::NoteCookie(const std::string& user) {
  std::lock_guard<std::mutex> lock(notersMu_);
  auto& client = noters_[user];
  if (!client) client = std::make_unique<kxlog::KernelClient>(kxlog::KernelClient::kForNotes, user);
  return client->cookie();
}

// Entry runs first, so a cursor whose entry does not exist fails with Entry's own outcome before
// the store is asked. GetLogNotes returns n rows as parallel arrays. Each row is copied out as
// UTF-8, its two strings are freed, and the four arrays are freed with CoTaskMemFree. out is
// cleared first, so a failure leaves it empty.
Outcome LogService::Notes(const Cursor& c, std::vector<NoteInfo>* out) {
  out->clear();
  EntryRow row;
  if (Outcome o = Entry(c, &row); !o.ok()) return o;
  kx::BStr logbook(c.logbook);
  LONG *ids = nullptr, n = 0;
  BSTR *users = nullptr, *texts = nullptr;
  DATE* times = nullptr;
  const HRESULT hr = notes_->GetLogNotes(logbook.get(), c.id, &ids, &users, &times, &texts, &n);
  // Any result other than S_OK becomes 503, S_FALSE included.
  if (hr != S_OK) return Outcome::Error(503, "the notes cannot be read", "", hr);
  for (LONG i = 0; i < n; ++i) {
    out->push_back({ids[i], kx::BstrToUtf8(users[i]), kx::BstrToUtf8(texts[i]), times[i]});
    SysFreeString(users[i]);
    SysFreeString(texts[i]);
  }
  for (void* a : {static_cast<void*>(ids), static_cast<void*>(users), static_cast<void*>(times),
                  static_cast<void*>(texts)}) {
    CoTaskMemFree(a);
  }
  return Outcome::Ok();
}

// Reads every note of the cursor's entry and succeeds only if one has this id; otherwise it
// returns 404. The change and remove calls below take only the logbook and the note id, so this
// check is what keeps a note number from reaching a note of another entry.
Outcome LogService::NoteOfEntry(const Cursor& c, LONG id) {
  std::vector<NoteInfo> notes;
  if (Outcome o = Notes(c, &notes); !o.ok()) return o;
  if (std::none_of(notes.begin(), notes.end(), [&](const NoteInfo& n) { return n.id == id; })) {
    return Outcome::Error(404, "the entry has no such note");
  }
  return Outcome::Ok();
}

Outcome LogService::AddNote(const Cursor& c, const std::string& user, const std::string& text, LONG* id) {
  EntryRow row;
  if (Outcome o = Entry(c, &row); !o.ok()) return o;
  kx::BStr logbook(c.logbook), note(text);
  *id = 0;
  const HRESULT hr = notes_->AddLogNote(NoteCookie(user), logbook.get(), c.id, 0, note.get(), id);
  // S_FALSE means the store found no entry to attach the note to, which can happen when the entry
  // vanished after the Entry check.
  if (hr == S_FALSE) return Outcome::Error(404, "no such entry", "", hr);
  if (hr != S_OK || *id == 0) return Outcome::Error(503, "the store did not take the note", "", hr);
  return Outcome::Ok(201);
}

Outcome LogService::ChangeNote(const Cursor& c, LONG id, const std::string& user,
                               const std::string& text, const std::string& reason) {
  // The membership check must come before the store call, because the store call does not take the
  // entry id.
  if (Outcome o = NoteOfEntry(c, id); !o.ok()) return o;
  kx::BStr logbook(c.logbook), note(text), why(reason);
  const HRESULT hr = noteHistory_->ChangeLogNoteWithReason(NoteCookie(user), logbook.get(), id, note.get(), why.get());
  if (hr == S_FALSE) return Outcome::Error(404, "the entry has no such note", "", hr);
  if (hr != S_OK) return Outcome::Error(503, "the store did not take the change", "", hr);
  return Outcome::Ok();
}

Outcome LogService::RemoveNote(const Cursor& c, LONG id, const std::string& user, const std::string& reason) {
  if (Outcome o = NoteOfEntry(c, id); !o.ok()) return o;
  kx::BStr logbook(c.logbook), why(reason);
  const HRESULT hr = noteHistory_->RemoveLogNoteWithReason(NoteCookie(user), logbook.get(), id, why.get());
  if (hr == S_FALSE) return Outcome::Error(404, "the entry has no such note", "", hr);
  if (hr != S_OK) return Outcome::Error(503, "the store did not take the removal", "", hr);
  return Outcome::Ok();
}

// The store returns the versions of the note number across the whole logbook. Only rows whose
// entry is c.id are kept. The strings of every row are freed, kept or not, and then all eight
// arrays are freed.
Outcome LogService::NoteHistory(const Cursor& c, LONG id, std::vector<NoteVersion>* out) {
  out->clear();
  EntryRow row;
  if (Outcome o = Entry(c, &row); !o.ok()) return o;
  kx::BStr logbook(c.logbook);
  LONG *versions = nullptr, *entries = nullptr, n = 0;
  tagNOTE_VERSION_KIND* kinds = nullptr;
  BSTR *users = nullptr, *reasons = nullptr, *olds = nullptr, *news = nullptr;
  DATE* times = nullptr;
  const HRESULT hr = noteHistory_->GetLogNoteHistory(logbook.get(), id, &versions, &kinds, &entries, &users,
                                                     &times, &reasons, &olds, &news, &n);
  if (hr != S_OK) return Outcome::Error(503, "the note's versions cannot be read", "", hr);
  // Numbers are per logbook: only the versions of this entry's note count.
  for (LONG i = 0; i < n; ++i) {
    if (entries[i] == c.id) {
      out->push_back({versions[i], static_cast<int>(kinds[i]), kx::BstrToUtf8(users[i]), kx::BstrToUtf8(reasons[i]), kx::BstrToUtf8(olds[i]),
                      kx::BstrToUtf8(news[i]), times[i]});
    }
    // Freed even for skipped rows, because every row's strings were allocated by the store.
    for (BSTR b : {users[i], reasons[i], olds[i], news[i]}) SysFreeString(b);
  }
  for (void* a : {static_cast<void*>(versions), static_cast<void*>(kinds), static_cast<void*>(entries),
                  static_cast<void*>(users), static_cast<void*>(times), static_cast<void*>(reasons),
                  static_cast<void*>(olds), static_cast<void*>(news)}) {
    CoTaskMemFree(a);
  }
  // An empty result after filtering covers both a note with no history and a note id that belongs
  // to another entry, so both answer 404.
  if (out->empty()) return Outcome::Error(404, "the entry has no such note");
  return Outcome::Ok();
}

}  // namespace kxlogd
