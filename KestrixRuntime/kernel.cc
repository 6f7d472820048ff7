/*
 * The kernel object keeps a variable table, per-client registrations and a connected-cookie set
 * behind mu_, plus two connection points whose sink tables it shares with its delivery thread.
 * PutValue stores the converted value and queues one value-change job for the connected clients
 * that asked for notifications. SetItemTraced queues a traced-items notice. Sinks are only called
 * on the delivery thread, never under mu_.
 */
#include "kernel.h"

#include "item_trace_source.h"
#include "kx/utf.h"
#include "message_sink.h"
#include "value_change_block.h"
#include "kx/bstr.h"

namespace kxrt {
namespace {

// The notify mode that earns OnValueChange; other modes are stored but cause no delivery.
constexpr LONG kNotifyValueChanges = 2;


}  // namespace

// eventsPoint_, tracePoint_ and delivery_ read events_ and traceEvents_, so those two must stay
// declared ahead of them.
Kernel::Kernel()
    : events_(std::make_shared<SinkTable>(IID_IKXEvents)),
      traceEvents_(std::make_shared<SinkTable>(IID_IKXItemTraceEvents)),
      eventsPoint_(this, events_),
      tracePoint_(this, traceEvents_),
      delivery_(events_, traceEvents_) {}

Kernel* Kernel::Create(const std::vector<VariableRow>& variables,
                       const std::vector<ClientRow>& clients) {
  auto* k = new Kernel;
  LONG h;
  // The log-entries variable is created before any database row, so even an empty project has it.
  k->vars_.Create(kLogEntriesVariable, KXT_INT32, &h);
  for (const VariableRow& row : variables) {
    if (FAILED(k->vars_.Create(row.name, row.type, &h)) || h < 0) continue;
    Variable* v = k->vars_.Get(h);
    if (v->type != row.type) continue;  // a second row of a taken name
    // A row without a value keeps what Create set; traced is copied either way.
    if (row.hasValue) k->vars_.SetFromText(h, row.value);
    v->traced = row.traced;
  }
  for (const ClientRow& c : clients) k->clients_.Register(c.id, c.user, c.machine);
  return k;
}

HRESULT Kernel::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IUnknown maps to the IKXKernel base so identity comparisons agree.
  if (riid == IID_IUnknown || riid == IID_IKXKernel) {
    *ppv = static_cast<IKXKernel*>(this);
  } else if (riid == IID_IKXClientInfo) {
    *ppv = static_cast<IKXClientInfo*>(this);
  } else if (riid == IID_IKXItemTraceSource) {
    *ppv = static_cast<IKXItemTraceSource*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    *ppv = static_cast<IConnectionPointContainer*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT Kernel::EnumVariables(BSTR** names, LONG** types, LONG* count) {
  if (!names || !types || !count) return E_POINTER;
  std::vector<TracedItem> items;  // name and, here, the type
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Walks handles from FirstHandle through size() inclusive. The type rides in TracedItem's
    // handle field, and the arrays are built after the lock is released.
    for (LONG h = VariableTable::FirstHandle(); h <= vars_.size(); ++h) {
      const Variable* v = vars_.Get(h);
      items.push_back({v->name, static_cast<LONG>(v->type)});
    }
  }
  return TracedItemsToArrays(items, names, types, count);
}

HRESULT Kernel::CreateVariable(BSTR name, LONG type) {
  std::lock_guard<std::mutex> lock(mu_);
  LONG h;
  // The new handle is discarded; callers find it with FindVariable.
  return vars_.Create(kx::AsView(name), static_cast<uint32_t>(type), &h);
}

HRESULT Kernel::GetVariableInfo(LONG handle, BSTR* name, LONG* type) {
  if (!name || !type) return E_POINTER;
  *name = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  const Variable* v = vars_.Get(handle);
  if (!v) return E_INVALIDARG;
  *name = kx::NewBstr(v->name);
  *type = static_cast<LONG>(v->type);
  return S_OK;
}

HRESULT Kernel::PutValue(LONG handle, KXVALUE value, BSTR text) {
  Variant in;
  // The input is converted before mu_ is taken, then converted again to the variable's own type.
  // If either step fails, the stored value is untouched.
  HRESULT hr = KxValueToVariant(value, text, &in);
  if (FAILED(hr)) return hr;
  std::lock_guard<std::mutex> lock(mu_);
  Variable* v = vars_.Get(handle);
  if (!v) return E_INVALIDARG;
  Variant stored;
  hr = ConvertToStorage(v->type, in.ref(), &stored);
  if (FAILED(hr)) return hr;
  v->value = stored;

  std::vector<DWORD> cookies;
  for (const auto& [key, notify] : registrations_) {
    // Client ids and sink cookies are compared directly. A client is notified only if it
    // registered this handle with notify 2 and its id was passed to ConnectSink.
    if (key.second == handle && notify == kNotifyValueChanges && connected_.count(key.first)) {
      cookies.push_back(key.first);
    }
  }
  if (!cookies.empty()) {
    // Posted under the lock so that deliveries keep the order of the writes.
    std::vector<uint8_t> block =
        BuildValueChangeBlock({MakeBlockRecord(handle, v->type, v->value.ref())});
    delivery_.PostValueChange(std::move(block), 1, std::move(cookies));
  }
  return S_OK;
}

HRESULT Kernel::GetValue(LONG handle, KXVALUE* value, BSTR* text) {
  if (!value) return E_POINTER;
  if (text) *text = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  const Variable* v = vars_.Get(handle);
  if (!v) return E_INVALIDARG;
  StorageToKxValue(v->type, v->value.ref(), value, text);
  return S_OK;
}

HRESULT Kernel::RegisterVariable(ULONG client, BSTR name, LONG notify, LONG /*reserved*/,
                                 LONG* handle, LONG* out1, LONG* out2, LONG* out3,
                                 LONG /*reserved2*/, LONG /*reserved3*/) {
  if (!handle) return E_POINTER;
  *handle = -1;
  std::lock_guard<std::mutex> lock(mu_);
  LONG h = vars_.Find(kx::AsView(name));
  // An unknown name gives S_FALSE with *handle -1. Registering the same client and handle again
  // overwrites its notify mode.
  if (h < 0) return S_FALSE;
  registrations_[{client, h}] = notify;
  *handle = h;
  if (out1) *out1 = static_cast<LONG>(vars_.Get(h)->type);
  if (out2) *out2 = 0;
  if (out3) *out3 = 0;
  return S_OK;
}

HRESULT Kernel::FindVariable(BSTR name, LONG* handle) {
  if (!handle) return E_POINTER;
  std::lock_guard<std::mutex> lock(mu_);
  *handle = vars_.Find(kx::AsView(name));
  return *handle < 0 ? S_FALSE : S_OK;
}

HRESULT Kernel::UnregisterVariable(ULONG client, LONG handle) {
  std::lock_guard<std::mutex> lock(mu_);
  // Removes only the registration; the client's sink stays connected.
  return registrations_.erase({client, handle}) ? S_OK : S_FALSE;
}

HRESULT Kernel::GetClientCount(LONG* count) {
  if (!count) return E_POINTER;
  std::lock_guard<std::mutex> lock(mu_);
  std::set<ULONG> clients;
  // Counts distinct clients with at least one registration. For example, client 7 with two
  // variables and client 9 with one give 2.
  for (const auto& [key, notify] : registrations_) clients.insert(key.first);
  *count = static_cast<LONG>(clients.size());
  return S_OK;
}

HRESULT Kernel::SetItemTraced(LONG handle, VARIANT_BOOL traced) {
  std::lock_guard<std::mutex> lock(mu_);
  Variable* v = vars_.Get(handle);
  if (!v) return E_INVALIDARG;
  bool now = traced != VARIANT_FALSE;
  // An unchanged flag gives S_FALSE and posts nothing. A change is posted under mu_, as in
  // PutValue.
  if (v->traced == now) return S_FALSE;
  v->traced = now;
  delivery_.PostTracedItemsChanged();
  return S_OK;
}

HRESULT Kernel::ConnectSink(ULONG cookie) {
  // The cookie must be advised on the IKXEvents point. This check runs on the table's own lock,
  // before mu_ is taken.
  if (!events_->Contains(cookie)) return CONNECT_E_NOCONNECTION;
  std::lock_guard<std::mutex> lock(mu_);
  connected_.insert(cookie);
  return S_OK;
}

HRESULT Kernel::DisconnectSink(ULONG cookie) {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_.erase(cookie) ? S_OK : S_FALSE;
}

HRESULT Kernel::RegisterClient(ULONG client, BSTR user, BSTR machine) {
  // Client records go to clients_ without taking mu_.
  clients_.Register(client, std::u16string(kx::AsView(user)), std::u16string(kx::AsView(machine)));
  return S_OK;
}

HRESULT Kernel::UnregisterClient(ULONG client) {
  return clients_.Unregister(client) ? S_OK : S_FALSE;
}

HRESULT Kernel::LookupClientUser(ULONG client, BSTR* user) {
  if (!user) return E_POINTER;
  std::u16string s;
  *user = clients_.User(client, &s) ? kx::NewBstr(s) : nullptr;
  return *user ? S_OK : S_FALSE;
}

HRESULT Kernel::LookupClientMachine(ULONG client, BSTR* machine) {
  if (!machine) return E_POINTER;
  std::u16string s;
  *machine = clients_.Machine(client, &s) ? kx::NewBstr(s) : nullptr;
  return *machine ? S_OK : S_FALSE;
}

HRESULT Kernel::GetTracedItems(BSTR** names, LONG** handles, LONG* count) {
  std::vector<TracedItem> items;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (LONG h = VariableTable::FirstHandle(); h <= vars_.size(); ++h) {
      const Variable* v = vars_.Get(h);
      if (v->traced) items.push_back({v->name, h});
    }
  }
  // The out-pointer checks happen in TracedItemsToArrays, after the scan.
  return TracedItemsToArrays(items, names, handles, count);
}

HRESULT Kernel::TraceItem(BSTR component, BSTR operation, LONG handle, VARIANT value,
                          LONG /*reserved*/) {
  std::u16string name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Variable* v = vars_.Get(handle);
    if (!v) return E_INVALIDARG;
    name = v->name;
  }
  // The name is copied under mu_, and the trace line is written after the lock is released.
  WriteReport(kx::AsView(component), ReportKind::kTrace, 0, 0,
              FormatTraceItemText(kx::AsView(operation), name, handle, value));
  return S_OK;
}

HRESULT Kernel::EnumConnectionPoints(IEnumConnectionPoints** ppenum) {
  if (ppenum) *ppenum = nullptr;
  return E_NOTIMPL;
}

HRESULT Kernel::FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) {
  if (!ppcp) return E_POINTER;
  *ppcp = nullptr;
  ConnectionPoint* cp = riid == IID_IKXEvents            ? &eventsPoint_
                        : riid == IID_IKXItemTraceEvents ? &tracePoint_
                                                         : nullptr;
  // Only IKXEvents and IKXItemTraceEvents have points. AddRef on a point counts against the kernel
  // itself.
  if (!cp) return CONNECT_E_NOCONNECTION;
  cp->AddRef();
  *ppcp = cp;
  return S_OK;
}

}  // namespace kxrt
