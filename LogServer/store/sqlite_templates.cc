/*
 * Builds the byte image of an empty store template: the template number picks a layout, that
 * layout's schema statements in the embedded dialect run in a fresh in-memory SQLite database, and
 * the serialized main database is copied into *image. Each failure maps to one TemplateResult, and
 * the database is closed on every path.
 */
#include "store/sqlite_templates.h"

#include <sqlite3.h>

#include <memory>

#include "kx/utf.h"
#include "store/schema.h"
#include "store/sqlite_store.h"

namespace kxls {
namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

}  // namespace

TemplateResult BuildStoreTemplate(int id, std::string* image) {
  StoreLayout layout;
  switch (id) {
    case kTemplateIdentifiers:
    case kTemplateIdentifiersSecured: layout = StoreLayout::kIdentifiers; break;
    case kTemplateNames:
    case kTemplateNamesSecured: layout = StoreLayout::kNames; break;
    default: return TemplateResult::kNotFound;
  }
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // The open can leave a handle even when it fails, so it is closed before returning.
    sqlite3_close(raw);
    return TemplateResult::kNotFound;
  }
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  for (const std::u16string& sql : FileSchemaStatements(kxdb::SqliteDialect(), layout)) {
    if (sqlite3_exec(db.get(), kx::Utf16ToUtf8(sql).c_str(), nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      return TemplateResult::kHasErrors;
    }
  }
  sqlite3_int64 size = 0;
  // With flags 0 SQLite allocates the copy itself, so it is freed once copied into image.
  unsigned char* bytes = sqlite3_serialize(db.get(), "main", &size, 0);
  if (!bytes) return TemplateResult::kAccessDenied;
  image->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  return TemplateResult::kOk;
}

}  // namespace kxls
