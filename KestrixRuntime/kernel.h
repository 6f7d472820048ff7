// The runtime kernel: process variables with kernel value types, variable
// registration and value-change notification (IKXKernel and the IKXEvents
// connection point), who its clients are (IKXClientInfo), and the item trace
// service (IKXItemTraceSource and the IKXItemTraceEvents connection point).
//
// RegisterVariable answers S_OK with the handle for a known name and S_FALSE
// with handle -1 for an unknown one; its out words are the variable's type,
// 0 and 0. A client registered with notify 2 whose identifier is an advised
// and connected IKXEvents cookie gets every later PutValue of that variable
// as a one-record value-change block, on the kernel's delivery thread, in
// the order of the writes. Variables are process state: writes are not
// stored back into the project database.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "client_info.h"
#include "connection_point.h"
#include "event_delivery.h"
#include "kernel_variables.h"
#include "kestrix/runtime.h"
#include "module_state.h"
#include "project_database.h"

namespace kxrt {

class Kernel final : public IKXKernel,
                     public IKXClientInfo,
                     public IKXItemTraceSource,
                     public IConnectionPointContainer,
                     RefCounted {
 public:
  // A kernel with one reference, holding "__LOG_ENTRIES" (type 310, value 0)
  // and the given variables and clients. Rows with an unsupported type or a
  // value that does not convert are skipped or keep the initial value.
  static Kernel* Create(const std::vector<VariableRow>& variables,
                        const std::vector<ClientRow>& clients);

  // Waits until every event posted so far has been delivered.
  void Flush() { delivery_.Flush(); }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // IKXKernel
  HRESULT EnumVariables(BSTR** names, LONG** types, LONG* count) override;
  HRESULT CreateVariable(BSTR name, LONG type) override;
  HRESULT GetVariableInfo(LONG handle, BSTR* name, LONG* type) override;
  HRESULT PutValue(LONG handle, KXVALUE value, BSTR text) override;
  HRESULT GetValue(LONG handle, KXVALUE* value, BSTR* text) override;
  HRESULT RegisterVariable(ULONG client, BSTR name, LONG notify, LONG reserved, LONG* handle,
                           LONG* out1, LONG* out2, LONG* out3, LONG reserved2,
                           LONG reserved3) override;
  HRESULT FindVariable(BSTR name, LONG* handle) override;
  HRESULT UnregisterVariable(ULONG client, LONG handle) override;
  HRESULT GetClientCount(LONG* count) override;
  HRESULT SetItemTraced(LONG handle, VARIANT_BOOL traced) override;
  HRESULT ConnectSink(ULONG cookie) override;
  HRESULT DisconnectSink(ULONG cookie) override;

  // IKXClientInfo
  HRESULT RegisterClient(ULONG client, BSTR user, BSTR machine) override;
  HRESULT UnregisterClient(ULONG client) override;
  HRESULT LookupClientUser(ULONG client, BSTR* user) override;
  HRESULT LookupClientMachine(ULONG client, BSTR* machine) override;

  // IKXItemTraceSource
  HRESULT GetTracedItems(BSTR** names, LONG** handles, LONG* count) override;
  HRESULT TraceItem(BSTR component, BSTR operation, LONG handle, VARIANT value,
                    LONG reserved) override;

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppenum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) override;

 private:
  Kernel();
  ~Kernel() override = default;

  std::mutex mu_;  // guards vars_, registrations_, connected_; never held over a sink call
  VariableTable vars_;
  std::map<std::pair<ULONG, LONG>, LONG> registrations_;  // (client, handle) -> notify
  std::set<ULONG> connected_;
  ClientDirectory clients_;
  std::shared_ptr<SinkTable> events_;
  std::shared_ptr<SinkTable> traceEvents_;
  ConnectionPoint eventsPoint_;
  ConnectionPoint tracePoint_;
  EventDelivery delivery_;  // last: stopped before anything it reads goes away
};

}  // namespace kxrt
