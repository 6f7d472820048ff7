// The catalogue of categories and events: the server's in-memory register
// that IKXLogConfig reads and extends, that Log resolves entries through, and
// that is loaded from the project database (TlogCategories, TlogEvents) and
// copied into the current logbook's Categories and Events tables.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "catalogue/catalogue_rules.h"
#include "kestrix/runtime.h"
#include "kx/com_ptr.h"
#include "kx/status.h"
#include "kx/types.h"
#include "store/store_stamp.h"

namespace kxdb {
class Connection;
}

namespace kxls {

struct LogbookSettings;

// What adding a category or an event did (*id names the record in the
// first two cases).
enum class RecordAddition {
  kDone,                // added, or the wanted identifier or the name exists
  kNameExistsDisabled,  // the name exists and is disabled
  kNotInserted,         // no identifier left to assign, or the record could not be kept
  kInvalidName,         // not IsStorableName
  kUnknownCategory,     // an event's category does not exist
  kOutOfMemory,
};

// Names are kept in 256 units including the terminator: at most 255 units;
// longer names are cut, so a long name and its 255-unit prefix are one name
// (254 units where the 255th would split a surrogate pair).
inline constexpr size_t kCatalogueNameWidth = 256;
// Text columns of the name-based layout: 8000 units including the terminator.
inline constexpr size_t kCatalogueTextWidth = 8000;

// Case-insensitive 64-bit hash of a name: the sum over the units of
// upper(unit) * (1 + 255 * i), each product wrapped to signed 32 bits and
// sign-extended. ASCII letters are upper-cased without the locale (the
// common case, and the same in every locale the server runs in); other
// units go through std::towupper of the current C locale. Only the hash
// ignores case: names that differ in case are still different names.
uint64_t NameHash(std::u16string_view name);

// An ordered index of records by (NameHash, name), unique by key. The keys
// point at the records' own Name fields; look-ups take a view and allocate
// nothing.
template <typename Record>
class NameIndex {
 public:
  // False when a record of that name is indexed already.
  bool Insert(Record* record) {
    return keys_.insert(Key{NameHash(record->Name), &record->Name, record->Id, record}).second;
  }
  Record* Find(std::u16string_view name) const {
    auto it = keys_.find(Probe{NameHash(name), name});
    return it == keys_.end() ? nullptr : it->record;
  }
  size_t size() const { return keys_.size(); }
  void clear() { keys_.clear(); }

 private:
  struct Key {
    uint64_t hash;
    const std::u16string* name;  // the record's Name
    int32_t id;
    Record* record;
  };
  struct Probe {
    uint64_t hash;
    std::u16string_view name;
  };
  static uint64_t HashOf(const Key& k) { return k.hash; }
  static uint64_t HashOf(const Probe& p) { return p.hash; }
  static std::u16string_view NameOf(const Key& k) { return *k.name; }
  static std::u16string_view NameOf(const Probe& p) { return p.name; }
  // By hash, then by name unit by unit as unsigned 16-bit values (char16_t
  // is unsigned, so the view's comparison is exactly that).
  struct Less {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      if (HashOf(a) != HashOf(b)) return HashOf(a) < HashOf(b);
      return NameOf(a) < NameOf(b);
    }
  };
  std::set<Key, Less> keys_;
};

struct EventRecord {
  std::u16string Name;                   // at most 255 units
  int32_t Id = 0;                        // Event, unique within its category
  int32_t DbId = 0;                      // row ID in the name-based Events table; 0 = unknown
  int32_t NameId = 0;                    // text identifier; <= 0: none
  std::optional<std::u16string> TextName;  // text key of NameId, without "@"
  bool Disabled = false;
};

struct CategoryRecord {
  std::u16string Name;
  int32_t Id = 0;  // CatID
  int32_t DbId = 0;
  int32_t NameId = 0;
  std::optional<std::u16string> TextName;
  bool Disabled = false;
  int32_t MaxEventId = kAssignedIdsAbove;  // highest event identifier seen in this category
  // Created together when the first event is added; null before.
  std::unique_ptr<std::map<int32_t, EventRecord>> Events;
  std::unique_ptr<NameIndex<EventRecord>> EventNames;
};

// What the catalogue needs of the server that holds it.
class CatalogueHost {
 public:
  virtual ~CatalogueHost() = default;
  // The settings in force; read under the Logbook lock.
  virtual const LogbookSettings& Settings() const = 0;
  // The text server for text keys and display texts, or null.
  virtual kx::ComPtr<IKXTextServer2> TextServer() const = 0;
  // Whether a logbook is open (its connection may be kept aside meanwhile):
  // records loaded then are copied into it.
  virtual bool LogbookOpen() const = 0;
  // A copy into the logbook failed and was reported: the logbook's
  // once-only error report is pending.
  virtual void CopyFailureReported() = 0;
};

// The categories and events of one server object. Every method takes the
// Logbook lock itself, so callers may or may not hold it. Pointers to
// records stay valid until Clear; a caller that keeps one beyond the call
// holds the Logbook lock meanwhile.
class Catalogue {
 public:
  explicit Catalogue(CatalogueHost& host) : host_(host) {}
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // Look-ups.
  CategoryRecord* FindCategoryById(int32_t catId);
  EventRecord* FindEventById(int32_t catId, int32_t event);
  CategoryRecord* FindCatIdx(std::u16string_view name);
  // CatID of the category of that name, or 0.
  int32_t FindCategory(std::u16string_view name);
  // Event of that name in that category, or 0.
  int32_t FindEvent2(int32_t catId, std::u16string_view eventName);
  int32_t FindEvent1(std::u16string_view catName, std::u16string_view eventName);
  // The event of that name in the category whose DbId is catDbId, or null.
  EventRecord* FindEventIdx(int32_t catDbId, std::u16string_view name);

  // Every category by CatID; the caller holds the Logbook lock for as long
  // as it uses the map.
  std::map<int32_t, CategoryRecord>& categories();

  // Adds a category. *id in: 0 = assign one, else the wanted identifier;
  // out: the category's identifier. kNotInserted also when no identifier is
  // left to assign (the highest in use is 2147483647). write: copy into the
  // logbook in the identifier-based layout too (false while loading).
  RecordAddition AddCategory(std::u16string_view name, int32_t nameId, bool disabled, int32_t* id,
                             bool write);
  // Adds an event; as above, plus kUnknownCategory and kOutOfMemory.
  RecordAddition AddEvent(int32_t catId, std::u16string_view name, int32_t nameId, bool disabled,
                          int32_t* id, bool write);

  // Loads the catalogue from the project database at start-up; failures
  // stop the load silently with what was read so far. A row whose numbers
  // do not fit 32 bits, or whose name is not storable, is left out. Rows of
  // records that are loaded already give them their Enabled flag; none is
  // removed.
  void Load();
  // Another process (kxlog catalog, a second server) may change the
  // project's catalogue while this server runs. When the project database
  // changed since the catalogue was read from it, it is loaded again as
  // above. Asked at most once a second, or now with force (an entry of an
  // unknown or disabled category or event). True when it was loaded again.
  bool Follow(bool force);
  // Empties the catalogue (the highest CatID is kept).
  void Clear();
  // Forgets every DbId: a new logbook store assigns its own row identifiers.
  void ResetDbIds();

  // Writes the Enabled column of the project database; failures are silent.
  void SaveCategoryEnabled(int32_t catId, VARIANT_BOOL enabled);
  void SaveEventEnabled(int32_t catId, int32_t event, VARIANT_BOOL enabled);

  // Copy into the current logbook's Categories and Events tables. With
  // neither category nor event: the whole catalogue.
  void SyncByIds(const CategoryRecord* category, const EventRecord* event);
  void SyncByNames(bool quiet, CategoryRecord* category, EventRecord* event);

  // A copy into the logbook failed (never cleared).
  bool writeFailed() const;

 private:
  std::optional<std::u16string> TextKeyOf(int32_t nameId) const;
  template <typename Record>
  void FillRecord(std::u16string name, int32_t id, int32_t nameId, bool disabled,
                  Record* record) const;
  void CopyNewRecord(CategoryRecord* category, EventRecord* event, bool write);
  void LoadFromProject(bool copy);
  // The copies into the logbook (catalogue_sync.cc).
  bool CopyWanted() const;
  void CopyFailed(const kx::Status& st, bool report = true);
  template <typename Record>
  std::u16string DisplayText(const Record& r) const;
  kx::Status InsertCategoryByName(kxdb::Connection& db, const CategoryRecord& c) const;
  kx::Status InsertEventByName(kxdb::Connection& db, const CategoryRecord& c,
                               const EventRecord& e) const;
  void CopyAllByNames(kxdb::Connection& db);

  CatalogueHost& host_;
  // All below guarded by the Logbook lock.
  std::map<int32_t, CategoryRecord> categories_;  // by CatID
  NameIndex<CategoryRecord> categoryNames_;
  int32_t maxCatId_ = kAssignedIdsAbove;  // not reset by Clear
  bool loading_ = false;     // Load is running
  bool writeFailed_ = false;
  // The project database as it was when the catalogue was last read from
  // it, and when that was last asked (Env clock): Follow.
  StoreStamp projectStamp_;
  int64_t projectCheckedMicros_ = 0;
};

}  // namespace kxls
