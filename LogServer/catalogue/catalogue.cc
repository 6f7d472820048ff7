// The catalogue's records, look-ups and additions, and its loading from the
// project database.
#include "catalogue/catalogue.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cwctype>
#include <new>
#include <vector>

#include "catalogue/catalogue_store.h"
#include "catalogue/catalogue_tables.h"
#include "config/logbook_settings.h"
#include "kx/bstr.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "store/store.h"
#include "runtime/named_lock.h"

namespace kxls {

uint64_t NameHash(std::u16string_view name) {
  uint64_t sum = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    uint32_t upper;
    if (c < 0x80) {
      upper = (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c;
    } else {
      upper = static_cast<uint32_t>(std::towupper(static_cast<wint_t>(c)));
    }
    // The product wraps at 32 bits and is added sign-extended.
    uint32_t product = upper * static_cast<uint32_t>(1 + 255 * i);
    sum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(product)));
  }
  return sum;
}

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The name as the record keeps it: at most 255 units, one fewer where the
// cut would split a surrogate pair.
std::u16string CutName(std::u16string_view name) {
  size_t n = std::min(name.size(), kCatalogueNameWidth - 1);
  if (n < name.size() && n > 0 && IsHighSurrogate(name[n - 1]) && IsLowSurrogate(name[n])) --n;
  return std::u16string(name.substr(0, n));
}

}  // namespace

// The text key of a text identifier, as the text server gives it; nothing
// for identifiers <= 0, without a text server, or when it knows none.
std::optional<std::u16string> Catalogue::TextKeyOf(int32_t nameId) const {
  if (nameId <= 0) return std::nullopt;
  kx::ComPtr<IKXTextServer2> texts = host_.TextServer();
  if (!texts) return std::nullopt;
  LONG max = 99999999;
  kx::BStr key;
  texts->GetTextKeyById(nameId, &max, key.Put());
  if (key.IsNull()) return std::nullopt;
  return std::u16string(key.view());
}

// Copies a new record into the logbook as the layout wants it.
void Catalogue::CopyNewRecord(CategoryRecord* category, EventRecord* event, bool write) {
  if (host_.Settings().StorageWithNames) {
    SyncByNames(!write, category, event);
  } else if (write) {
    SyncByIds(category, event);
  }
}

CategoryRecord* Catalogue::FindCategoryById(int32_t catId) {
  NamedLockGuard lock(LogbookLock(), "FindCategoryById");
  auto it = categories_.find(catId);
  return it == categories_.end() ? nullptr : &it->second;
}

EventRecord* Catalogue::FindEventById(int32_t catId, int32_t event) {
  NamedLockGuard lock(LogbookLock(), "FindEventById");
  CategoryRecord* category = FindCategoryById(catId);
  if (!category || !category->Events) return nullptr;
  auto it = category->Events->find(event);
  return it == category->Events->end() ? nullptr : &it->second;
}

CategoryRecord* Catalogue::FindCatIdx(std::u16string_view name) {
  NamedLockGuard lock(LogbookLock(), "FindCatIdx");
  return categoryNames_.Find(name);
}

int32_t Catalogue::FindCategory(std::u16string_view name) {
  NamedLockGuard lock(LogbookLock(), "FindCategory");
  CategoryRecord* category = FindCatIdx(name);
  return category ? category->Id : 0;
}

int32_t Catalogue::FindEvent2(int32_t catId, std::u16string_view eventName) {
  NamedLockGuard lock(LogbookLock(), "FindEvent2");
  CategoryRecord* category = FindCategoryById(catId);
  if (!category || !category->EventNames) return 0;
  EventRecord* event = category->EventNames->Find(eventName);
  return event ? event->Id : 0;
}

int32_t Catalogue::FindEvent1(std::u16string_view catName, std::u16string_view eventName) {
  NamedLockGuard lock(LogbookLock(), "FindEvent1");
  CategoryRecord* category = FindCatIdx(catName);
  if (!category || !category->EventNames) return 0;
  EventRecord* event = category->EventNames->Find(eventName);
  return event ? event->Id : 0;
}

EventRecord* Catalogue::FindEventIdx(int32_t catDbId, std::u16string_view name) {
  NamedLockGuard lock(LogbookLock(), "FindEventIdx");
  for (auto& [id, category] : categories_) {
    if (category.DbId != catDbId || !category.EventNames) continue;
    if (EventRecord* event = category.EventNames->Find(name)) return event;
  }
  return nullptr;
}

namespace {

// The identifier of a new record: the wanted one (raising *maxId to it), or
// the next assigned above *maxId when none is wanted; false when none is
// left.
bool AssignIdentifier(int32_t* id, int32_t* maxId, int32_t* newId) {
  if (*id != 0) {
    *newId = *id;
    if (*newId > *maxId) *maxId = *newId;
    return true;
  }
  if (!NextAssignedId(*maxId, newId)) return false;
  *maxId = *newId;
  *id = *newId;
  return true;
}

}  // namespace

// The fields a new category or event record starts with.
template <typename Record>
void Catalogue::FillRecord(std::u16string name, int32_t id, int32_t nameId, bool disabled,
                           Record* record) const {
  record->Name = std::move(name);
  record->Id = id;
  record->Disabled = disabled;
  record->NameId = nameId;
  record->TextName = TextKeyOf(nameId);
}

RecordAddition Catalogue::AddCategory(std::u16string_view name, int32_t nameId, bool disabled,
                                      int32_t* id, bool write) {
  if (!IsStorableName(name)) return RecordAddition::kInvalidName;
  NamedLockGuard lock(LogbookLock(), "AddCategory");
  // A wanted identifier that exists wins over the name, which is not compared.
  if (*id != 0 && categories_.count(*id)) return RecordAddition::kDone;
  std::u16string cut = CutName(name);
  if (CategoryRecord* existing = categoryNames_.Find(cut)) {
    *id = existing->Id;
    return existing->Disabled ? RecordAddition::kNameExistsDisabled : RecordAddition::kDone;
  }
  int32_t newId;
  if (!AssignIdentifier(id, &maxCatId_, &newId)) return RecordAddition::kNotInserted;
  auto [it, inserted] = categories_.try_emplace(newId);
  if (!inserted) return RecordAddition::kNotInserted;
  CategoryRecord& record = it->second;
  FillRecord(std::move(cut), newId, nameId, disabled, &record);
  categoryNames_.Insert(&record);
  CopyNewRecord(&record, nullptr, write);
  return RecordAddition::kDone;
}

RecordAddition Catalogue::AddEvent(int32_t catId, std::u16string_view name, int32_t nameId,
                                   bool disabled, int32_t* id, bool write) {
  if (!IsStorableName(name)) return RecordAddition::kInvalidName;
  NamedLockGuard lock(LogbookLock(), "AddEvent");
  CategoryRecord* category = FindCategoryById(catId);
  if (!category) return RecordAddition::kUnknownCategory;
  std::u16string cut = CutName(name);
  if (!category->Events) {
    category->Events.reset(new (std::nothrow) std::map<int32_t, EventRecord>);
    category->EventNames.reset(new (std::nothrow) NameIndex<EventRecord>);
    if (!category->Events || !category->EventNames) {
      category->Events.reset();
      category->EventNames.reset();
      return RecordAddition::kOutOfMemory;
    }
  } else {
    if (*id != 0 && category->Events->count(*id)) return RecordAddition::kDone;
    if (EventRecord* existing = category->EventNames->Find(cut)) {
      *id = existing->Id;
      return existing->Disabled ? RecordAddition::kNameExistsDisabled : RecordAddition::kDone;
    }
  }
  int32_t newId;
  if (!AssignIdentifier(id, &category->MaxEventId, &newId)) return RecordAddition::kNotInserted;
  auto [it, inserted] = category->Events->try_emplace(newId);
  if (!inserted) return RecordAddition::kNotInserted;
  EventRecord& record = it->second;
  FillRecord(std::move(cut), newId, nameId, disabled, &record);
  category->EventNames->Insert(&record);
  CopyNewRecord(category, &record, write);
  return RecordAddition::kDone;
}

// The load of Load; copy: new records are copied into the current
// logbook, as when a client adds them (not at start-up, where the logbook
// gets the whole catalogue when it is opened).
void Catalogue::LoadFromProject(bool copy) {
  // Taken before the read, so that any later change shows in it; one that
  // may hide a change in its clock tick is not kept (read again next time).
  const std::string path = kx::Utf16ToUtf8(host_.Settings().ProjectDatabasePath);
  const StoreStamp stamp = path.empty() ? StoreStamp() : TakeStoreStamp(path);
  const int64_t now = kx::Env::Default()->NowMicros();
  projectCheckedMicros_ = now;
  std::unique_ptr<kxdb::Connection> db;
  if (!OpenProjectDatabase(host_.Settings(), /*readOnly=*/true, &db).ok()) return;
  std::vector<CatalogueRow> rows;
  if (!ReadCategoryRows(*db, &rows).ok()) return;
  loading_ = !copy;
  for (const CatalogueRow& row : rows) {
    if (!row.fits32) continue;
    int32_t id = static_cast<int32_t>(row.id);
    if (CategoryRecord* known = FindCategoryById(id)) {
      known->Disabled = !row.enabled;
      continue;
    }
    AddCategory(row.name, static_cast<int32_t>(row.textId), !row.enabled, &id, copy);
  }
  if (ReadEventRows(*db, &rows).ok()) {
    for (const CatalogueRow& row : rows) {
      if (!row.fits32) continue;
      int32_t id = static_cast<int32_t>(row.id);
      const int32_t catId = static_cast<int32_t>(row.catId);
      if (EventRecord* known = FindEventById(catId, id)) {
        known->Disabled = !row.enabled;
        continue;
      }
      // Rows of unknown categories are dropped here (kUnknownCategory).
      AddEvent(catId, row.name, static_cast<int32_t>(row.textId), !row.enabled, &id, copy);
    }
  }
  loading_ = false;
  projectStamp_ = StampSettled(stamp, now) ? stamp : StoreStamp();
}

void Catalogue::Load() {
  NamedLockGuard lock(LogbookLock(), "LoadCatalogue");
  LoadFromProject(/*copy=*/false);
}

bool Catalogue::Follow(bool force) {
  NamedLockGuard lock(LogbookLock(), "FollowCatalogue");
  const std::string path = kx::Utf16ToUtf8(host_.Settings().ProjectDatabasePath);
  if (path.empty()) return false;
  const int64_t now = kx::Env::Default()->NowMicros();
  if (!force && now >= projectCheckedMicros_ && now - projectCheckedMicros_ < 1'000'000) {
    return false;
  }
  projectCheckedMicros_ = now;
  const StoreStamp stamp = TakeStoreStamp(path);
  if (!stamp.known() || stamp == projectStamp_) return false;
  // Copied into a logbook that is open; one opened later gets the whole
  // catalogue (identifier-based) or each record with its first entry.
  LoadFromProject(/*copy=*/host_.LogbookOpen());
  return true;
}

void Catalogue::Clear() {
  NamedLockGuard lock(LogbookLock(), "ClearCatalogue");
  // The name index points into the records: it goes first.
  categoryNames_.clear();
  categories_.clear();
}

void Catalogue::ResetDbIds() {
  NamedLockGuard lock(LogbookLock(), "ResetCatalogueDbIds");
  for (auto& [id, category] : categories_) {
    category.DbId = 0;
    if (!category.Events) continue;
    for (auto& [eid, event] : *category.Events) event.DbId = 0;
  }
}

void Catalogue::SaveCategoryEnabled(int32_t catId, VARIANT_BOOL enabled) {
  NamedLockGuard lock(LogbookLock(), "SaveCategoryEnabled");
  std::unique_ptr<kxdb::Connection> db;
  if (!OpenProjectDatabase(host_.Settings(), /*readOnly=*/false, &db).ok()) return;
  WriteCategoryEnabled(*db, catId, enabled != VARIANT_FALSE);
}

void Catalogue::SaveEventEnabled(int32_t catId, int32_t event, VARIANT_BOOL enabled) {
  NamedLockGuard lock(LogbookLock(), "SaveEventEnabled");
  std::unique_ptr<kxdb::Connection> db;
  if (!OpenProjectDatabase(host_.Settings(), /*readOnly=*/false, &db).ok()) return;
  WriteEventEnabled(*db, catId, event, enabled != VARIANT_FALSE);
}

std::map<int32_t, CategoryRecord>& Catalogue::categories() {
  assert(LogbookLock().HeldByThisThread());
  return categories_;
}

bool Catalogue::writeFailed() const {
  NamedLockGuard lock(LogbookLock(), "CatalogueWriteFailed");
  return writeFailed_;
}

}  // namespace kxls
