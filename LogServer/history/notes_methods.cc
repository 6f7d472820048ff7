// IKXHistoricalLogNotes: notes attached to entries.
#include "frame/server_object.h"

namespace kxls {

HRESULT CKXEInterface::AddLogNote(ULONG, BSTR, LONG, DATE, BSTR, LONG*) { return E_NOTIMPL; }
HRESULT CKXEInterface::GetLogNotes(BSTR, LONG, LONG**, BSTR**, DATE**, BSTR**, LONG*) {
  return E_NOTIMPL;
}
HRESULT CKXEInterface::GetLogFileNotes(BSTR, BSTR, DATE, DATE, LONG**, LONG**, BSTR**, DATE**,
                                       BSTR**, LONG*) {
  return E_NOTIMPL;
}
HRESULT CKXEInterface::ChangeLogNote(BSTR, LONG, BSTR) { return E_NOTIMPL; }
HRESULT CKXEInterface::RemoveLogNote(BSTR, LONG) { return E_NOTIMPL; }

}  // namespace kxls
