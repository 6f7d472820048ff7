// A failure's error records, as the runtime's log and trace show them.
#pragma once

#include <string_view>

#include "kx/status.h"

namespace kxls {

// Reports "OLE-DB - Error  (<server>, <database>): <description>" at level 1
// for each error record of a failed status.
void ReportStoreErrors(const kx::Status& status, std::u16string_view server,
                       std::u16string_view database);
// Traces each error record of a failed status (source and description, then
// SQL state and native code); 0, or -3 when it has no records.
int DescribeStoreErrors(const kx::Status& status);

}  // namespace kxls
