/*
 * Glue between the catalogue and the logbook settings. It opens the project database through
 * OpenProjectStore and builds the store parameters of the current logbook. A failed copy is
 * reported first as one message, then as the store's own error records.
 */
#include "catalogue/catalogue_store.h"

#include "catalogue/catalogue_tables.h"
#include "config/logbook_settings.h"
#include "runtime/reporting.h"
#include "runtime/store_error_report.h"

namespace kxls {

namespace {
constexpr uint32_t kMsgLogbookEntryNotSaved = 0xE0730073;  // "... could not be saved in "%1""
}  // namespace

kx::Status OpenProjectDatabase(const LogbookSettings& settings, bool readOnly,
                               std::unique_ptr<kxdb::Connection>* out) {
  return OpenProjectStore(settings.ProjectDatabasePath, readOnly, out);
}

kxdb::StoreParams LogbookStoreParams(const LogbookSettings& s) {
  kxdb::StoreParams params;
  // A server store is named by SqlDatabaseName and an embedded one by its path;
  // ReportCatalogueWriteFailure picks the same name to report.
  params.databaseName = s.UseSqlServer ? s.SqlDatabaseName : s.CurrentPath;
  params.server = s.DataServer;
  params.user = s.DataServerUsername;
  params.password = s.DataServerPassword;
  params.timeoutSeconds = ConnectionTimeoutSeconds.load();
  params.flushFileBuffers = s.FlushFileBuffers;
  return params;
}

void ReportCatalogueWriteFailure(const LogbookSettings& s, const kx::Status& st) {
  const std::u16string& name = s.UseSqlServer ? s.SqlDatabaseName : s.CurrentPath;
  ReportMessageHResult(kMsgLogbookEntryNotSaved, st.ToHResult(), {MessageInsert(name)});
  ReportStoreErrors(st, s.UseSqlServer ? s.DataServer : u"", name);
}

}  // namespace kxls
