/*
 * Wraps calls on the runtime controller. CreateController resolves the controller's ProgID to a
 * CLSID, creates an instance in any activation context and queries it for the wanted interface.
 * The three running-object functions each open the controller's running-object table that way,
 * report a failure to open it, then register, revoke or look up an object by CLSID. A null CLSID,
 * and a null pointer where one is taken, is refused before the controller is contacted.
 */
#include "runtime/controller_link.h"

#include "kx/com_ptr.h"
#include "runtime/reporting.h"

namespace kxls {
namespace {

constexpr CLSID kNullGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// The controller's running-object table, or the failure that kept us from it.
HRESULT OpenRunningObjects(kx::ComPtr<IKXRunningObjects>* out) {
  return CreateController(IID_IKXRunningObjects, out->PutVoid());
}

}  // namespace

HRESULT CreateController(REFIID riid, void** out) {
  *out = nullptr;
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(kControllerProgId, &clsid);
  // An unknown ProgID means the controller is not installed.
  if (FAILED(hr)) return hr == CO_E_CLASSSTRING ? REGDB_E_CLASSNOTREG : hr;
  kx::ComPtr<IUnknown> controller;
  hr = CoCreateInstance(clsid, nullptr,
                        CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                            CLSCTX_REMOTE_SERVER,
                        IID_IUnknown, controller.PutVoid());
  if (FAILED(hr)) return hr;
  // The controller pointer is released on return, so *out holds only the reference that
  // QueryInterface adds.
  return controller->QueryInterface(riid, out);
}

bool RegisterRunningObject(const CLSID& clsid, IUnknown* object) {
  if (clsid == kNullGuid || object == nullptr) return false;
  kx::ComPtr<IKXRunningObjects> rot;
  HRESULT hr = OpenRunningObjects(&rot);
  if (FAILED(hr)) {
    ReportHResult("RegisterRunningObject", hr);
    return false;
  }
  // The table's HRESULT is not checked, so true means only that the table was reached.
  rot->RegisterRunningObject(clsid, object);
  return true;
}

bool RevokeRunningObject(const CLSID& clsid) {
  if (clsid == kNullGuid) return false;
  kx::ComPtr<IKXRunningObjects> rot;
  HRESULT hr = OpenRunningObjects(&rot);
  if (FAILED(hr)) {
    ReportHResult("RevokeRunningObject", hr);
    return false;
  }
  rot->RevokeRunningObject(clsid);
  return true;
}

bool GetRunningObject(const CLSID& clsid, IUnknown** object) {
  if (clsid == kNullGuid || object == nullptr) return false;
  *object = nullptr;
  kx::ComPtr<IKXRunningObjects> rot;
  HRESULT hr = OpenRunningObjects(&rot);
  if (FAILED(hr)) {
    ReportHResult("GetRunningObject", hr);
    return false;
  }
  hr = rot->GetRunningObject(clsid, object);
  if (SUCCEEDED(hr) && *object != nullptr) return true;
  // *object can be non-null here only after a failed call; it is released so the caller is never
  // left owning it.
  if (*object) {
    (*object)->Release();
    *object = nullptr;
  }
  return false;
}

}  // namespace kxls
