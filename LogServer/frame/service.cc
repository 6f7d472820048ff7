// The lifecycle of the log server: IKXService, as the runtime drives it
// (SInitServer, SStartServer, ..., SStopServer, SExitServer; SPing at any time).
#include <mutex>

#include "config/configuration_loader.h"
#include "frame/event_delivery.h"
#include "frame/module_state.h"
#include "frame/server_object.h"
#include "history/logbook_index.h"
#include "kx/com_ptr.h"
#include "catalogue/catalogue.h"
#include "logbook/current_logbook.h"
#include "resources/resources.h"
#include "runtime/controller_link.h"
#include "runtime/kernel_link.h"
#include "runtime/item_trace.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "runtime/user_server.h"
#include "sealing/seal_service.h"

namespace kxls {
namespace {

// The kernel's connection point for IKXEvents, or null.
kx::ComPtr<IConnectionPoint> KernelEventsPoint(IKXKernel* kernel, HRESULT* hr) {
  kx::ComPtr<IConnectionPointContainer> container;
  kx::ComPtr<IConnectionPoint> point;
  *hr = kernel->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
  if (SUCCEEDED(*hr)) *hr = container->FindConnectionPoint(IID_IKXEvents, point.Put());
  return point;
}

constexpr uint32_t MSG_NO_TEXTSERVER = 0xE073007B;

// Initialisation of the logbook: the configuration, then the logbook that
// was current in the previous run, the entry counter, the text server, the
// catalogue and the file index. REQUIRES: LogbookLock() held.
void LoadLogbook(CKXEInterface& server) {
  LogbookSettings& s = server.settings;
  bool complete = false;
  if (!ReadLogbookConfiguration(s, server.kernelLink(), &complete)) return;
  if (complete) {
    const std::u16string latest = FindLatestLogbook(s);
    if (s.UseSqlServer) {
      s.CurrentPath = latest;
    } else if (!latest.empty()) {
      s.CurrentPath = CutToWidth(JoinPath(s.LogPath, latest + u".KXL"), kWidthPath);
    }
  }

  KernelLink& kernel = server.kernelLink();
  kernel.SetCounterHandle(kernel.RegisterVariable(u"__LOG_ENTRIES", 0));

  if (!server.textServer()) {
    kx::ComPtr<IUnknown> object;
    kx::ComPtr<IKXTextServer2> texts;
    if (GetRunningObject(CLSID_KXTextServer, object.Put())) object.As(IID_IKXTextServer2, &texts);
    if (texts) {
      server.SetTextServer(texts.get());
    } else {
      ReportMessage(7, MSG_NO_TEXTSERVER);
    }
  }

  server.catalogue().Load();
  server.index().LoadFileIndex();
  ReportInfo(MSG_STARTED);
}

}  // namespace

HRESULT CKXEInterface::SInitServer(LONG /*lParam*/, tagSERVER_STATE* pServerState) {
  ResetFirings();
  LogbookLock().SetName("Logbook", kLogbookLockCategory);
  InitReporting(LoadStringResource(IDS_PROJNAME), -127);

  // Ask the controller for the kernel.
  kx::ComPtr<IUnknown> object;
  if (GetRunningObject(CLSID_KXKernel, object.Put())) {
    kx::ComPtr<IKXKernel> found;
    object.As(IID_IKXKernel, &found);
    object.Reset();
    kernelLink_->SetKernel(std::move(found));
  }
  kx::ComPtr<IKXKernel> kernel = kernelLink_->kernel();
  if (!kernel) {
    ReportMessage(7, MSG_ACCESS_KERNEL);
    if (pServerState) *pServerState = SERVER_DOWN;
    return S_FALSE;
  }

  // Advise our identity as the kernel's IKXEvents sink.
  HRESULT hr;
  kx::ComPtr<IConnectionPoint> point = KernelEventsPoint(kernel.get(), &hr);
  DWORD cookie = 0;
  if (point) hr = point->Advise(Identity(), &cookie);
  if (FAILED(hr) || !point) {
    cookie = 0;
    ReportHResult("KXE-Kernel Advise", FAILED(hr) ? hr : E_FAIL);
  } else {
    ReportTrace("KXE-Kernel Advise, Cookie: %lu", static_cast<unsigned long>(cookie));
  }
  kernelLink_->SetCookie(cookie);
  if (cookie != 0) {
    hr = kernel->ConnectSink(cookie);
    if (FAILED(hr)) ReportHResult("KXE-Kernel Connect", hr);
  }

  kx::ComPtr<IKXClientInfo> clientInfo;
  if (FAILED(kernel.As(IID_IKXClientInfo, &clientInfo))) clientInfo.Reset();
  kernelLink_->SetClientInfo(std::move(clientInfo));

  {
    NamedLockGuard lock(LogbookLock(), "SInitServer");
    LoadLogbook(*this);  // reports its own progress and errors
  }
  initialized_.store(true);

  RegisterRunningObject(CLSID_KXNETLogServer, Identity());
  runningObjectRegistered_ = 1;

  if (pServerState) *pServerState = SERVER_ACTIVE;
  return S_OK;
}

HRESULT CKXEInterface::SStartServer(LONG /*lParam*/, tagSERVER_STATE* pServerState) {
  if (pServerState) *pServerState = SERVER_ACTIVE;
  NamedLockGuard lock(LogbookLock(), "SStartServer");

  kernelLink_->SetItemTrace(kx::ComPtr<CItemTrace>::Attach(CItemTrace::Create()));
  if (kx::ComPtr<CItemTrace> trace = kernelLink_->itemTrace()) {
    std::u16string name = u"Logserver";
    std::u16string_view resource = LoadStringResource(IDS_PROJNAME);
    if (!resource.empty()) name = std::u16string(resource.substr(0, 255));
    trace->Initialise(kernelLink_->kernel().get(), name);
  }

  if (settings.StoreFullUserName) {
    kx::ComPtr<IUnknown> object;
    if (GetRunningObject(CLSID_KXUserServer, object.Put())) {
      kx::ComPtr<IKXUserServer> users;
      HRESULT hr = object.As(IID_IKXUserServer, &users);
      if (FAILED(hr)) {
        ReportHResult("Benutzerserver kann nicht verbunden werden", hr);
      } else {
        ReplaceUserServer(users.Detach());
      }
    }
  }
  return S_OK;
}

HRESULT CKXEInterface::SStopServer() {
  NamedLockGuard lock(LogbookLock(), "SStopServer");
  ReplaceUserServer(nullptr);
  WaitForFirings(1000);
  kernelLink_->SetItemTrace(nullptr);
  return S_OK;
}

HRESULT CKXEInterface::SExitServer() {
  if (!initialized_.load()) return S_FALSE;
  // The timer's task takes the lock: it stops first, then the stop seal
  // ends the epoch.
  seals_->StopTimer();
  {
    NamedLockGuard lock(LogbookLock(), "SExitServer");
    logbook().ExitLogbook();
  }
  kx::ComPtr<IKXKernel> kernel = kernelLink_->kernel();
  const DWORD cookie = kernelLink_->cookie();
  if (kernel && cookie != 0) {
    kernel->DisconnectSink(cookie);
    HRESULT hr;
    kx::ComPtr<IConnectionPoint> point = KernelEventsPoint(kernel.get(), &hr);
    if (point) point->Unadvise(cookie);
  }
  // Queued writes of kernel variables go out before the kernel is let go.
  kernelLink_->FlushWrites();
  kernelLink_->SetClientInfo(nullptr);
  kernelLink_->SetKernel(nullptr);
  RevokeRunningObject(CLSID_KXNETLogServer);
  runningObjectRegistered_ = 0;
  ExitReporting();
  initialized_.store(false);
  return S_OK;
}

HRESULT CKXEInterface::SPing(LONG* /*plLiveCounter*/, tagSERVER_STATE* pServerState) {
  if (!pServerState) return S_OK;
  *pServerState = initialized_.load() ? SERVER_ACTIVE : SERVER_DOWN;
  return S_OK;
}

HRESULT CKXEInterface::SShutDown(int32_t /*nMode*/) { return S_FALSE; }

HRESULT CKXEInterface::SVersionInfo(BSTR* pbstrDescription, BSTR* pbstrVersion) {
  // Both outputs are required; neither is written through when one is null.
  if (!pbstrDescription || !pbstrVersion) return E_POINTER;
  // The module's own file must be found; its path may be of any length.
  if (ModuleFilePath().empty()) return S_FALSE;
  const VersionResource* version = ModuleVersionResource();
  if (!version || version->count == 0) return S_FALSE;
  const char16_t* description = QueryVersionString(*version, u"040704e4", u"FileDescription");
  const char16_t* fileVersion = QueryVersionString(*version, u"040704e4", u"FileVersion");
  *pbstrDescription =
      SysAllocString(description ? description : u"Protokollserver f\u00fcr KestrixStudio");
  *pbstrVersion = SysAllocString(fileVersion ? fileVersion : u"X.XX.XXX");
  return S_OK;
}

}  // namespace kxls
