/*
 * Builds a logbook store template as a serialized SQLite database image. The template id picks one
 * of two layouts. That layout's schema statements run in a fresh in-memory database, which is then
 * serialized into the caller's string. A private dialect supplies the quoting those statements
 * need, so no store has to be opened.
 */
#include "logbook/sqlite_templates.h"

#include <sqlite3.h>

#include <memory>

#include "kx/utf.h"
#include "logbook/schema.h"

namespace kxls {
namespace {

// The file engine's quoting, for building templates without a store.
class TemplateDialect final : public kxdb::Dialect {
 public:
  bool IsServer() const override { return false; }
  std::u16string QuoteIdentifier(std::u16string_view name) const override {
    return Quoted(name, u'"');
  }
  std::u16string QuoteLiteral(std::u16string_view value) const override {
    return Quoted(value, u'\'');
  }

 private:
  // Wraps s in q and doubles each q inside it, so the name a"b becomes "a""b".
  static std::u16string Quoted(std::u16string_view s, char16_t q) {
    std::u16string out(1, q);
    for (char16_t c : s) {
      out += c;
      if (c == q) out += q;
    }
    out += q;
    return out;
  }
};

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};

}  // namespace

TemplateResult BuildStoreTemplate(int id, std::string* image) {
  StoreLayout layout;
  // Plain and secured ids share a layout, and an unknown id returns kNotFound before any database
  // is opened.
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
    // The open can leave a handle behind even when it fails, so it is closed before returning.
    sqlite3_close(raw);
    return TemplateResult::kNotFound;
  }
  // From here the unique_ptr closes the database on every return path, including the error returns
  // below.
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  TemplateDialect dialect;
  // The first statement that fails stops the build with kHasErrors, and no partial image is handed
  // out.
  for (const std::u16string& sql : FileSchemaStatements(dialect, layout)) {
    if (sqlite3_exec(db.get(), kx::Utf16ToUtf8(sql).c_str(), nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      return TemplateResult::kHasErrors;
    }
  }
  sqlite3_int64 size = 0;
  // Flag 0 makes SQLite return its own allocated copy, which must be released with sqlite3_free
  // once it has been copied into image.
  unsigned char* bytes = sqlite3_serialize(db.get(), "main", &size, 0);
  if (!bytes) return TemplateResult::kAccessDenied;
  image->assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  sqlite3_free(bytes);
  return TemplateResult::kOk;
}

}  // namespace kxls
