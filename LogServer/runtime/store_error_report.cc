/*
 * Turns the error records of a failed status into reports. ReportStoreErrors sends one level-1
 * line per record naming the server and database, and DescribeStoreErrors traces each record's
 * source and description, then its SQL state and native code. Both only read the records, and an
 * empty list reports nothing through ReportStoreErrors.
 */
#include "runtime/store_error_report.h"

#include <string>
#include <vector>

#include "kx/utf.h"
#include "runtime/reporting.h"

namespace kxls {

namespace {

void ReportRecords(const std::vector<kx::ErrorRecord>& records, std::u16string_view server,
                   std::u16string_view database) {
  // The names are converted to UTF-8 once, before the loop, because the printf-style "%s" needs
  // narrow strings.
  std::string s = kx::Utf16ToUtf8(server), d = kx::Utf16ToUtf8(database);
  for (const kx::ErrorRecord& r : records) {
    ReportText(1, "OLE-DB - Error  (%s, %s): %s", s.c_str(), d.c_str(), r.description.c_str());
  }
}

int DescribeRecords(const std::vector<kx::ErrorRecord>& records) {
  if (records.empty()) {
    ReportTrace("OLE-DB: kein ErrorInfo-Interface vorhanden");
    // -3 tells the caller there were no records; any non-empty list gives 0.
    return -3;
  }
  for (const kx::ErrorRecord& r : records) {
    ReportTrace("OLE-DB: erweiterter Fehler - Quelle:%s Fehler:%s", r.source.c_str(),
                r.description.c_str());
    ReportTrace("OLE-DB: SQL Fehler - Fehler:%s Nummer:%ld", r.sqlState.c_str(),
                static_cast<long>(r.nativeCode));
  }
  return 0;
}

}  // namespace

void ReportStoreErrors(const kx::Status& status, std::u16string_view server,
                       std::u16string_view database) {
  ReportRecords(status.records(), server, database);
}

int DescribeStoreErrors(const kx::Status& status) { return DescribeRecords(status.records()); }

}  // namespace kxls
