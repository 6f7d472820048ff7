// The store's error records of the calling thread, as the runtime's log
// and trace show them.
#pragma once

#include <string_view>

namespace kxls {

// Reports "OLE-DB - Error  (<server>, <database>): <description>" at level 1
// for each of the calling thread's current error records.
void ReportStoreErrors(std::u16string_view server, std::u16string_view database);
// Traces each current error record (source and description, then SQL state
// and native code); 0, or -3 when there are no records.
int DescribeStoreErrors();

}  // namespace kxls
