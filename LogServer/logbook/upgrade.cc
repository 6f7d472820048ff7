#include "logbook/upgrade.h"

#include <filesystem>
#include <memory>
#include <string>

#include "kx/utf.h"
#include "runtime/reporting.h"

namespace kxls {
namespace {

constexpr std::u16string_view kEntryTable = u"Logbook";

// The logbook's name as entries carry it: the file name without directory
// and extension.
std::u16string LogbookFileStem(const std::u16string& path) {
  return kx::Utf8ToUtf16(std::filesystem::path(kx::Utf16ToUtf8(path)).stem().string());
}

}  // namespace

void AddMissingEntryColumns(kxdb::Connection& logbook) {
  // Both layouts carry these columns with the same types.
  const TableDef& entry = EntryTableDef(StoreLayout::kIdentifiers);
  for (std::u16string_view column : {u"UTCDate", u"Machine"}) {
    logbook.Execute(AddColumnStatement(logbook.dialect(), kEntryTable, *FindColumn(entry, column)));
  }
}

kx::Status UpgradeLogbook(const kxdb::StoreParams& logbook, const kxdb::StoreParams& second,
                          std::u16string_view statement, StoreLayout layout) {
  std::unique_ptr<kxdb::Connection> conn;
  kx::Status st = kxdb::OpenStore(logbook, false, &conn);
  if (!st.ok()) return st;
  st = conn->Execute(statement);
  const bool embedded = !conn->dialect().IsServer();
  if (!st.ok() && embedded) {
    AddMissingEntryColumns(*conn);
    st = conn->Execute(statement);
  }
  conn.reset();
  if (!st.ok() || !embedded || layout != StoreLayout::kIdentifiers) return st;

  std::unique_ptr<kxdb::Connection> target;
  kx::Status copied = kxdb::OpenStore(second, false, &target);
  if (copied.ok()) {
    const kxdb::Dialect& d = target->dialect();
    const std::u16string sortBuffer = d.QuoteIdentifier(u"SortBuffer");
    const kxdb::Value params[] = {LogbookFileStem(logbook.databaseName)};
    // A sealed entry's seal covers its SortBuffer as stored: it stays as it is.
    std::u16string unsealed;
    bool sealed = false;
    if (target->TableExists(kSealsFileTable, &sealed).ok() && sealed) {
      unsealed = u" AND " + d.QuoteIdentifier(u"ID") + u" NOT IN (SELECT " +
                 d.QuoteIdentifier(u"EntryID") + u" FROM " + d.QuoteIdentifier(kSealsFileTable) +
                 u" WHERE " + d.QuoteIdentifier(u"EntryID") + u" IS NOT NULL)";
    }
    copied = target->Execute(u"UPDATE " + d.QuoteIdentifier(kEntryTable) + u" SET " + sortBuffer +
                                 u" = ? WHERE (" + sortBuffer + u" IS NULL OR " + sortBuffer +
                                 u" = '')" + unsealed,
                             params);
  }
  // The copy itself succeeded; entries without a logbook name only sort last.
  if (!copied.ok()) ReportHResultDetail("UpgradeLogbook", copied.ToHResult());
  return st;
}

}  // namespace kxls
