// IKXLogging: writing entries and switching events on and off.
#include "frame/server_object.h"

namespace kxls {

HRESULT CKXEInterface::StartStopLog(ULONG, LONG, LONG, LONG*, VARIANT_BOOL) { return E_NOTIMPL; }
HRESULT CKXEInterface::Log(ULONG, LONG, LONG, DATE, BSTR, BSTR, LONG, VARIANT*) {
  return E_NOTIMPL;
}
HRESULT CKXEInterface::LogState(ULONG, LONG, LONG, LONG*, VARIANT_BOOL**, LONG*) {
  return E_NOTIMPL;
}

}  // namespace kxls
