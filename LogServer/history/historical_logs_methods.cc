// IKXHistoricalLogs and IKXHistoricalLogs2: queries and the logbook files.
#include "frame/server_object.h"

namespace kxls {

// Every IKXHistoricalLogs method here ignores its arguments and returns E_NOTIMPL at once, so none
// of the out parameters is written and a caller must not read them.
HRESULT CKXEInterface::GetLogData(ULONG, LONG, LONG*, ULONG, BSTR, BSTR, DATE, DATE, LONG, LONG**,
                                  LONG**, BSTR**, DATE**, BSTR**, BSTR**, LONG**, BSTR**, LONG**,
                                  VARIANT_BOOL**, VARIANT**, LONG*) {
  return E_NOTIMPL;
}
HRESULT CKXEInterface::EnumLogFiles(BSTR**, LONG*) { return E_NOTIMPL; }
HRESULT CKXEInterface::NewLogFile(BSTR) { return E_NOTIMPL; }
HRESULT CKXEInterface::GetLogFilePath(BSTR*) { return E_NOTIMPL; }
HRESULT CKXEInterface::SetLogFilePath(BSTR) { return E_NOTIMPL; }
HRESULT CKXEInterface::GetCurrentLogFile(BSTR*) { return E_NOTIMPL; }
HRESULT CKXEInterface::LogFileInfo(BSTR, DATE*, DATE*) { return E_NOTIMPL; }
// GetLogData2 likewise writes nothing and answers E_NOTIMPL.
HRESULT CKXEInterface::GetLogData2(ULONG, LONG, LONG, LONG*, LONG, LONG*, ULONG, BSTR, BSTR, BSTR,
                                   DATE, DATE) {
  return E_NOTIMPL;
}

}  // namespace kxls
