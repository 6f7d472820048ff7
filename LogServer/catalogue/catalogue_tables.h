// The catalogue's two tables in the project database, TlogCategories and
// TlogEvents: their layout, the reading of their rows, their Enabled flags,
// and the adding of a row by the catalogue's rules (catalogue_rules.h). The
// server loads its catalogue through these and writes its flags; kxlog
// catalog lists and adds rows through them, so that a category or event
// added outside the server gets what the server would give it. Nothing here
// needs more than the store layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/status.h"
#include "store/store.h"

namespace kxls {

// Opens the project database at path: an embedded store (a name that looks
// like a server store is not one: kIoError), never created, left in the
// journal mode the runtime gave it, its writes synced as the runtime's are.
kx::Status OpenProjectStore(std::u16string_view path, bool readOnly,
                            std::unique_ptr<kxdb::Connection>* out);

// Creates the two tables where they are missing; the runtime does not.
kx::Status CreateCatalogueTables(kxdb::Connection& db);

// A row of either table as the catalogue reads it. The numbers are read
// whatever their width; the server keeps only rows whose numbers all fit
// 32 bits (fits32), since a cut identifier would name another record.
struct CatalogueRow {
  int64_t id = 0;       // CatID of a category, Event of an event
  int64_t catId = 0;    // CatID (a category's own)
  std::u16string name;  // empty when the column holds no text
  int64_t textId = 0;   // text identifier of the display text; 0: none
  bool enabled = true;  // any nonzero value, and NULL (the column's default)
  bool fits32 = true;   // id, catId and textId are IsCatalogueNumber
};

// The rows of a table, in the order the store gives them (the order that
// decides which of two rows of one name the server keeps), or of one
// category's events by Event. kNoSuchTable when the table is missing.
kx::Status ReadCategoryRows(kxdb::Connection& db, std::vector<CatalogueRow>* rows);
kx::Status ReadEventRows(kxdb::Connection& db, std::vector<CatalogueRow>* rows);
kx::Status ReadCategoryEvents(kxdb::Connection& db, int64_t catId, std::vector<CatalogueRow>* rows);

// The category of that identifier, or the first by CatID of that name
// (names are compared exactly); none when there is none.
// kNoSuchTable when the table is missing.
kx::Status FindCategoryRowById(kxdb::Connection& db, int64_t catId,
                               std::optional<CatalogueRow>* found);
kx::Status FindCategoryRowByName(kxdb::Connection& db, std::u16string_view name,
                                 std::optional<CatalogueRow>* found);

// Writes the Enabled column of a category's row, or of an event's.
kx::Status WriteCategoryEnabled(kxdb::Connection& db, int32_t catId, bool enabled);
kx::Status WriteEventEnabled(kxdb::Connection& db, int32_t catId, int32_t event, bool enabled);

// A row to add: the identifier wanted (0: one is assigned) and the text
// identifier.
struct NewCatalogueRow {
  std::u16string name;
  int32_t id = 0;
  int32_t textId = 0;
};

// What an addition did; row is the row it names.
struct CatalogueAddition {
  enum Outcome {
    kAdded,       // row: the row inserted
    kIdExists,    // row: the row of the wanted identifier; nothing inserted
    kNameExists,  // row: the row of that name; nothing inserted
    kNoIdLeft,    // none was wanted and none is left to assign; nothing inserted
    kNoCategory,  // an event's category does not exist; nothing inserted
  };
  Outcome outcome = kAdded;
  CatalogueRow row;
};

// One write transaction on the catalogue's tables. It takes the database's
// write lock when it begins, not at its first write, so that what an
// addition reads stays true until Commit: two adders of one name cannot
// both add it. Rolled back unless committed.
class CatalogueWrite {
 public:
  explicit CatalogueWrite(kxdb::Connection& db) : db_(db) {}
  ~CatalogueWrite();
  CatalogueWrite(const CatalogueWrite&) = delete;
  CatalogueWrite& operator=(const CatalogueWrite&) = delete;

  // Waits for another writer as long as the store's busy time-out.
  kx::Status Begin();

  // Adds a row as the server's catalogue adds a record: an existing
  // identifier, then an existing name, adds nothing; else the wanted
  // identifier or the next assigned (NextAssignedId) goes in, a category
  // disabled when CategoryStartsDisabled. InvalidArgument for a name that is
  // not IsStorableName.
  // REQUIRES: Begin succeeded (else FailedPrecondition).
  kx::Status AddCategory(const NewCatalogueRow& add, CatalogueAddition* result);
  kx::Status AddEvent(int64_t catId, const NewCatalogueRow& add, CatalogueAddition* result);

  kx::Status Commit();

 private:
  kxdb::Connection& db_;
  bool begun_ = false;  // a transaction is open: rolled back unless committed
};

}  // namespace kxls
