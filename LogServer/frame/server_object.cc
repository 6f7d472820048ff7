// Construction, identity and interface navigation of CKXEInterface.
#include "frame/server_object.h"

#include <new>

#include "catalogue/catalogue.h"
#include "frame/enumerators.h"
#include "frame/module_state.h"
#include "history/entry_notes.h"
#include "history/log_query.h"
#include "history/logbook_index.h"
#include "logbook/current_logbook.h"
#include "logbook/entry_user.h"
#include "logbook/database_session.h"
#include "runtime/kernel_link.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "frame/server_catalogue_host.h"
#include "frame/server_logbook_host.h"
#include "frame/server_seal_host.h"
#include "sealing/seal_service.h"
#include "store/store.h"

namespace kxls {

// Both connection points name the object's identity as their container and share objectLock_. The
// parts are built in dependency order: each host before what it hosts, the logbook before the
// index, and the index before notes and queries, since each takes references to the earlier ones.
// parties_ reads settings, which is declared as a public member before these and so is constructed
// first.
CKXEInterface::CKXEInterface()
    : serviceEvents_(Identity(), this, IID_IKXServiceEvents, objectLock_),
      logEvents_(Identity(), this, IID_IKXLogEvents, objectLock_) {
  kernelLink_ = std::make_unique<KernelLink>(*Identity());
  catalogueHost_ = std::make_unique<ServerCatalogueHost>(*this);
  catalogue_ = std::make_unique<Catalogue>(*catalogueHost_);
  parties_ = std::make_unique<EntryParties>(settings, *kernelLink_);
  logbookHost_ = std::make_unique<ServerLogbookHost>(*this);
  logbook_ = std::make_unique<CurrentLogbook>(*logbookHost_);
  index_ = std::make_unique<LogbookIndex>(settings, *logbook_);
  notes_ = std::make_unique<EntryNotes>(*logbookHost_, *logbook_, *index_);
  queries_ = std::make_unique<LogQuery>(*logbookHost_, *logbook_, *index_);
  sealHost_ = std::make_unique<ServerSealHost>(*this);
  seals_ = std::make_unique<SealService>(*sealHost_);
  // The sink lambda captures nothing, so it stays usable after this object is gone.
  kxdb::SetNoticeSink([](const std::string& notice) { ReportTrace("%s", notice.c_str()); });
  // Paired with ModuleObjectDestroyed as the destructor's last step.
  ModuleObjectCreated();
}

CKXEInterface::~CKXEInterface() {
  // Its epoch timer uses the object: it goes before anything else does.
  seals_.reset();
  // Then the background writer, while everything it might use still
  // exists; no write is queued any more, as queued writes hold a reference.
  kernelLink_.reset();
  // With the timer and the writer gone, the sinks, the text server and the owned marshaler
  // reference are released.
  serviceEvents_.ReleaseAll();
  logEvents_.ReleaseAll();
  textServer_.Reset();
  if (marshaler_) marshaler_->Release();
  ModuleObjectDestroyed();
}

// Returns a copy taken under the lock, so the caller keeps its own reference even if SetTextServer
// swaps the server meanwhile.
kx::ComPtr<IKXTextServer2> CKXEInterface::textServer() const {
  std::lock_guard<std::mutex> lock(textServerMu_);
  return textServer_;
}

// The new reference is taken before locking; passing null just drops the held server, which is how
// ReleaseTextServer works.
void CKXEInterface::SetTextServer(IKXTextServer2* server) {
  kx::ComPtr<IKXTextServer2> replaced(server);
  std::lock_guard<std::mutex> lock(textServerMu_);
  std::swap(textServer_, replaced);
}  // the old one is released after the lock

EntrySealer& CKXEInterface::sealer() { return *seals_; }

HRESULT CKXEInterface::Create(CKXEInterface** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The object is built with nothrow new so an allocation failure becomes E_OUTOFMEMORY. The
  // marshaler is aggregated with the identity as its outer object. On failure marshaler_ is
  // cleared so the destructor does not release it, and dropping the one reference deletes the
  // object.
  auto* object = new (std::nothrow) CKXEInterface();
  if (!object) return E_OUTOFMEMORY;
  HRESULT hr = CoCreateFreeThreadedMarshaler(object->Identity(), &object->marshaler_);
  if (FAILED(hr) || !object->marshaler_) {
    object->marshaler_ = nullptr;
    object->Release();
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  *out = object;
  return S_OK;
}

HRESULT CKXEInterface::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  void* found = nullptr;
  // The order is the published one; the identity is the first entry.
  if (riid == IID_IKXHistoricalLogNotes || riid == IID_IUnknown) {
    found = static_cast<IKXHistoricalLogNotes*>(this);
  } else if (riid == IID_IKXHistoricalLogs2 || riid == IID_IKXHistoricalLogs) {
    found = static_cast<IKXHistoricalLogs2*>(this);
  } else if (riid == IID_IKXLogging) {
    found = static_cast<IKXLogging*>(this);
  } else if (riid == IID_IKXLogConfig) {
    found = static_cast<IKXLogConfig*>(this);
  } else if (riid == IID_IKXEvents) {
    found = static_cast<IKXEvents*>(this);
  } else if (riid == IID_IKXService) {
    found = static_cast<IKXService*>(this);
  } else if (riid == IID_ISupportErrorInfo) {
    found = static_cast<ISupportErrorInfo*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    found = static_cast<IConnectionPointContainer*>(this);
  } else if (riid == IID_IKXLogNoteHistory) {  // beyond the published interfaces
    found = static_cast<IKXLogNoteHistory*>(this);
  } else if (riid == IID_IKXLogSealVerify) {
    found = static_cast<IKXLogSealVerify*>(this);
  } else if (riid == IID_IKXLogSealChain) {
    found = static_cast<IKXLogSealChain*>(this);
  } else if (riid == IID_IMarshal && marshaler_) {
    return marshaler_->QueryInterface(riid, ppv);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  *ppv = found;
  return S_OK;
}

ULONG CKXEInterface::AddRef() { return refs_.Add(); }

ULONG CKXEInterface::Release() {
  ULONG n = refs_.Sub();
  // The count is returned from the local, since the members are gone once the last reference
  // deletes the object.
  if (n == 0) delete this;
  return n;
}

HRESULT CKXEInterface::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == IID_IKXService ? S_OK : S_FALSE;
}

HRESULT CKXEInterface::EnumConnectionPoints(IEnumConnectionPoints** ppenum) {
  if (!ppenum) return E_POINTER;
  *ppenum = nullptr;
  return CreateConnectionPointsEnum({&serviceEvents_, &logEvents_}, ppenum);
}

HRESULT CKXEInterface::FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) {
  if (!ppcp) return E_POINTER;
  *ppcp = nullptr;
  ConnectionPoint* point = nullptr;
  if (riid == IID_IKXServiceEvents) {
    point = &serviceEvents_;
  } else if (riid == IID_IKXLogEvents) {
    point = &logEvents_;
  } else {
    // Any other IID, including the object's own interfaces, has no connection point.
    return CONNECT_E_NOCONNECTION;
  }
  point->AddRef();
  *ppcp = point;
  return S_OK;
}

}  // namespace kxls
