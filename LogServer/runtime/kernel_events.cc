// IKXEvents: the sink through which the kernel reports value changes.
#include "frame/server_object.h"

namespace kxls {

HRESULT CKXEInterface::OnValueChange(LONG /*count*/, VARIANT /*block*/, LONG, LONG) {
  return E_NOTIMPL;  // trigger handling arrives with the kernel link
}

// The kernel's other notifications carry nothing the log server acts on.
HRESULT CKXEInterface::OnEvent4(LONG, LONG) { return S_OK; }
HRESULT CKXEInterface::OnEvent5(LONG, LONG, LONG, LONG, LONG) { return S_OK; }
HRESULT CKXEInterface::OnEvent6(LONG, LONG, LONG) { return S_OK; }

}  // namespace kxls
