// How the catalogue reaches its two stores: the project database (loading
// and the Enabled flags) and the current logbook (the copies), and how a
// failed copy is reported.
#pragma once

#include <memory>

#include "kx/status.h"
#include "store/store.h"

namespace kxls {

struct LogbookSettings;

// The project database (settings.ProjectDatabasePath), as OpenProjectStore
// opens it.
kx::Status OpenProjectDatabase(const LogbookSettings& settings, bool readOnly,
                               std::unique_ptr<kxdb::Connection>* out);

// The store of the current logbook: SqlDatabaseName with a server store,
// else CurrentPath; with the connection settings of the logbook.
kxdb::StoreParams LogbookStoreParams(const LogbookSettings& settings);

// Message 0xE0730073 with the database name and st, then the store's error
// records of this thread.
void ReportCatalogueWriteFailure(const LogbookSettings& settings, const kx::Status& st);

}  // namespace kxls
