// The fake controller keeps a process-wide running-object table; the fake
// kernel offers IKXKernel, IKXClientInfo, a connection point for IKXEvents
// that can be told to refuse sinks, and counts ConnectSink/DisconnectSink.
#include "frame/testing/fake_runtime.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Live fake objects across every Base-derived class: each construction adds one, each destruction
// subtracts one.
std::atomic<long> g_objects{0};

// A shared reference count that starts at 1, so a new object belongs to whoever created it. The
// destructor is virtual, so DoRelease deletes the full derived object.
template <typename Derived>
class Base {
 protected:
  Base() { g_objects.fetch_add(1); }
  virtual ~Base() { g_objects.fetch_sub(1); }
  ULONG DoAddRef() { return refs_.fetch_add(1) + 1; }
  // fetch_sub returns the count from before the call, so n is the new count. From 1, it returns 1,
  // n becomes 0 and the object is deleted.
  ULONG DoRelease() {
    ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// A CLSID's 16 raw bytes, ordered by memcmp so std::map can use them as a key. The order only has
// to be consistent.
struct Key {
  uint8_t bytes[16];
  bool operator<(const Key& o) const { return __builtin_memcmp(bytes, o.bytes, 16) < 0; }
};
Key KeyOf(const CLSID& c) {
  Key k;
  __builtin_memcpy(k.bytes, &c, 16);
  return k;
}

// Guards Rot(). The table is a function-local static, so every FakeController instance in the
// process shares it.
std::mutex g_rotMu;
std::map<Key, IUnknown*>& Rot() {
  static std::map<Key, IUnknown*> rot;
  return rot;
}

// Guards the sink flag and the collected report lines, which all controllers share.
std::mutex g_sinkMu;
bool g_sinkEnabled = false;   // guarded by g_sinkMu
std::u16string g_reports;     // guarded by g_sinkMu

std::u16string Num(long long v) {
  std::string s = std::to_string(v);
  return std::u16string(s.begin(), s.end());
}
// For example, 123 gives "0x0000007B". The buffer of 16 holds "0x", eight digits and the
// terminator.
std::u16string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  std::string s(buf);
  return std::u16string(s.begin(), s.end());
}
// A null BSTR reads as empty. SysStringLen gives the length, so embedded nulls are kept.
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

class FakeController final : public IKXRunningObjects,
                             public IKXMessageSink,
                             public IFakeControllerControl,
                             Base<FakeController> {
 public:
  // IKXMessageSink is offered only while a test has enabled the sink. Until then, code that asks
  // for it finds none. The flag is read under g_sinkMu, but the lock is released before the
  // interface is chosen.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    bool sink;
    {
      std::lock_guard<std::mutex> lock(g_sinkMu);
      sink = g_sinkEnabled;
    }
    if (riid == IID_IUnknown || riid == IID_IKXRunningObjects) {
      *ppv = static_cast<IKXRunningObjects*>(this);
    } else if (riid == IID_IKXMessageSink && sink) {
      *ppv = static_cast<IKXMessageSink*>(this);
    } else if (riid == IID_IFakeControllerControl) {
      *ppv = static_cast<IFakeControllerControl*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }

  HRESULT PutTrace(BSTR component, BSTR text) override {
    Add(u"trace|" + Text(component) + u"|" + Text(text));
    return S_OK;
  }
  HRESULT PutMessage(BSTR component, BSTR text, LONG level) override {
    Add(u"message|" + Text(component) + u"|" + Num(level) + u"|" + Text(text));
    return S_OK;
  }
  // The code is cast to uint32_t so that negative values print as eight hex digits.
  HRESULT PutCodedMessage(BSTR component, BSTR text, LONG code, LONG parameter,
                          LONG level) override {
    Add(u"coded|" + Text(component) + u"|" + Hex(static_cast<uint32_t>(code)) + u"|" +
        Num(parameter) + u"|" + Num(level) + u"|" + Text(text));
    return S_OK;
  }
  // Clears the collected lines both when enabling and when disabling, so each enabling starts with
  // no lines.
  HRESULT EnableMessageSink(BOOL enable) override {
    std::lock_guard<std::mutex> lock(g_sinkMu);
    g_sinkEnabled = enable != 0;
    g_reports.clear();
    return S_OK;
  }
  // Returns everything collected since the last take or enable, then clears it. With nothing
  // collected, the text has length 0.
  HRESULT TakeReports(BSTR* lines) override {
    std::lock_guard<std::mutex> lock(g_sinkMu);
    *lines = SysAllocStringLen(g_reports.data(), static_cast<uint32_t>(g_reports.size()));
    g_reports.clear();
    return S_OK;
  }

  void Add(const std::u16string& line) {
    std::lock_guard<std::mutex> lock(g_sinkMu);
    g_reports += line + u"\n";
  }
  ULONG AddRef() override { return DoAddRef(); }
  ULONG Release() override { return DoRelease(); }

  // The new object gains its table reference before the lock is taken. A replaced entry is
  // released only after the lock is dropped, so any destruction it causes runs without g_rotMu
  // held.
  HRESULT RegisterRunningObject(CLSID clsid, IUnknown* object) override {
    if (!object) return E_POINTER;
    object->AddRef();
    IUnknown* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_rotMu);
      IUnknown*& slot = Rot()[KeyOf(clsid)];
      old = slot;
      slot = object;
    }
    if (old) old->Release();
    return S_OK;
  }
  // S_FALSE when nothing is registered under clsid. The table's reference is released outside the
  // lock.
  HRESULT RevokeRunningObject(CLSID clsid) override {
    IUnknown* old = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_rotMu);
      auto it = Rot().find(KeyOf(clsid));
      if (it == Rot().end()) return S_FALSE;
      old = it->second;
      Rot().erase(it);
    }
    old->Release();
    return S_OK;
  }
  // Null and S_FALSE when absent. The AddRef happens under g_rotMu, so a concurrent revoke cannot
  // release the table's reference between the lookup and the AddRef.
  HRESULT GetRunningObject(CLSID clsid, IUnknown** object) override {
    if (!object) return E_POINTER;
    std::lock_guard<std::mutex> lock(g_rotMu);
    auto it = Rot().find(KeyOf(clsid));
    *object = it == Rot().end() ? nullptr : it->second;
    if (!*object) return S_FALSE;
    (*object)->AddRef();
    return S_OK;
  }
};

class FakeKernel;

// Lives inside FakeKernel and forwards AddRef and Release to it. A point handed out therefore
// keeps the whole kernel alive.
class EventsPoint final : public IConnectionPoint {
 public:
  explicit EventsPoint(FakeKernel* owner) : owner_(owner) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* piid) override {
    *piid = IID_IKXEvents;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

  // Guards sinks and refuse.
  std::mutex mu;
  std::map<DWORD, IKXEvents*> sinks;
  // Cookies are issued from 100 upward, so 0 is never issued. SInitServer treats cookie 0 as "not
  // advised".
  DWORD next = 100;
  // While set, Advise fails with E_FAIL and cookie 0.
  bool refuse = false;

 private:
  FakeKernel* owner_;
};

class FakeKernel final : public IKXKernel,
                         public IKXClientInfo,
                         public IConnectionPointContainer,
                         public IFakeKernelControl,
                         Base<FakeKernel> {
 public:
  FakeKernel() : point_(this) {}
  // Advise keeps the IKXEvents reference obtained from QueryInterface, so every sink still advised
  // is released here.
  ~FakeKernel() override {
    for (auto& [cookie, sink] : point_.sinks) sink->Release();
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IKXKernel) {
      *ppv = static_cast<IKXKernel*>(this);
    } else if (riid == IID_IKXClientInfo) {
      *ppv = static_cast<IKXClientInfo*>(this);
    } else if (riid == IID_IConnectionPointContainer) {
      *ppv = static_cast<IConnectionPointContainer*>(this);
    } else if (riid == IID_IFakeKernelControl) {
      *ppv = static_cast<IFakeKernelControl*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return DoAddRef(); }
  ULONG Release() override { return DoRelease(); }

  // IKXKernel: only the slots the frame calls do anything.
  HRESULT EnumVariables(BSTR**, LONG**, LONG*) override { return E_NOTIMPL; }
  HRESULT CreateVariable(BSTR, LONG) override { return E_NOTIMPL; }
  HRESULT GetVariableInfo(LONG, BSTR*, LONG*) override { return E_NOTIMPL; }
  HRESULT PutValue(LONG, KXVALUE, BSTR) override { return E_NOTIMPL; }
  HRESULT GetValue(LONG, KXVALUE*, BSTR*) override { return E_NOTIMPL; }
  // Always succeeds and gives handle -1.
  HRESULT RegisterVariable(ULONG, BSTR, LONG, LONG, LONG* handle, LONG*, LONG*, LONG*, LONG,
                           LONG) override {
    if (handle) *handle = -1;
    return S_OK;
  }
  HRESULT FindVariable(BSTR, LONG*) override { return E_NOTIMPL; }
  HRESULT UnregisterVariable(ULONG, LONG) override { return S_OK; }
  HRESULT GetClientCount(LONG*) override { return E_NOTIMPL; }
  HRESULT SetItemTraced(LONG, VARIANT_BOOL) override { return E_NOTIMPL; }
  // Records each call and the last cookie, for tests to read through GetCounts.
  HRESULT ConnectSink(ULONG cookie) override {
    counts_.connectCalls++;
    counts_.lastConnectCookie = cookie;
    return S_OK;
  }
  HRESULT DisconnectSink(ULONG) override {
    counts_.disconnectCalls++;
    return S_OK;
  }

  // IKXClientInfo
  HRESULT RegisterClient(ULONG, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT UnregisterClient(ULONG) override { return E_NOTIMPL; }
  HRESULT LookupClientUser(ULONG, BSTR*) override { return S_FALSE; }
  HRESULT LookupClientMachine(ULONG, BSTR*) override { return S_FALSE; }

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  // Only IKXEvents has a point. The AddRef on point_ counts against the kernel itself.
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) override {
    if (riid != IID_IKXEvents) return CONNECT_E_NOCONNECTION;
    point_.AddRef();
    *ppcp = &point_;
    return S_OK;
  }

  // IFakeKernelControl
  HRESULT SetRefuseAdvise(BOOL refuse) override {
    std::lock_guard<std::mutex> lock(point_.mu);
    point_.refuse = refuse != 0;
    return S_OK;
  }
  // advisedSinks is taken from the map's size at the time of the call, under the point's lock.
  HRESULT GetCounts(FakeKernelCounts* counts) override {
    std::lock_guard<std::mutex> lock(point_.mu);
    *counts = counts_;
    counts->advisedSinks = static_cast<LONG>(point_.sinks.size());
    return S_OK;
  }

 private:
  EventsPoint point_;
  FakeKernelCounts counts_{};
};

HRESULT EventsPoint::QueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}
ULONG EventsPoint::AddRef() { return static_cast<IKXKernel*>(owner_)->AddRef(); }
ULONG EventsPoint::Release() { return static_cast<IKXKernel*>(owner_)->Release(); }

// The cookie is zeroed first, so every failure reports 0. The sink must answer IKXEvents; the
// reference it returns is held until Unadvise or the kernel's destruction.
HRESULT EventsPoint::Advise(IUnknown* sink, DWORD* cookie) {
  std::lock_guard<std::mutex> lock(mu);
  *cookie = 0;
  if (refuse) return E_FAIL;
  IKXEvents* events = nullptr;
  if (FAILED(sink->QueryInterface(IID_IKXEvents, reinterpret_cast<void**>(&events)))) {
    return CONNECT_E_CANNOTCONNECT;
  }
  *cookie = next++;
  sinks[*cookie] = events;
  return S_OK;
}

// An unknown cookie gives CONNECT_E_NOCONNECTION. The sink is released after the lock is dropped.
HRESULT EventsPoint::Unadvise(DWORD cookie) {
  IKXEvents* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = sinks.find(cookie);
    if (it == sinks.end()) return CONNECT_E_NOCONNECTION;
    sink = it->second;
    sinks.erase(it);
  }
  sink->Release();
  return S_OK;
}

class FakeTextServer final : public IKXTextServer, Base<FakeTextServer> {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IKXTextServer) {
      *ppv = static_cast<IKXTextServer*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return DoAddRef(); }
  ULONG Release() override { return DoRelease(); }
  HRESULT GetTextById(LONG, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  // Group -114: "@LongTime" is "HH:mm:ss", "@ShortTime" an empty text.
  HRESULT GetGroupText(LONG, BSTR key, LONG group, LONG, BSTR* text, LONG* id) override {
    *text = nullptr;
    *id = 0;
    // Every other group answers S_FALSE with a null text.
    if (group != -114) return S_FALSE;
    if (Text(key) == u"@LongTime") *text = SysAllocString(u"HH:mm:ss");
    if (Text(key) == u"@ShortTime") *text = SysAllocString(u"");
    // The result depends on whether a text was allocated for a matched key, not on the text's
    // length.
    return *text ? S_OK : S_FALSE;
  }
  HRESULT AddText(LONG, LONG, BSTR, LONG, BSTR) override { return E_NOTIMPL; }
  HRESULT PrepareTextReference(LONG, BSTR, LONG, BSTR*, LONG*) override { return E_NOTIMPL; }
  // An unknown key or group is not a failure: it gives id 0 with S_OK.
  HRESULT LookupTextKey(BSTR key, LONG group, LONG* id) override {
    *id = (Text(key) == u"@ILOG_ERROR_14" && group == -127) ? 4711 : 0;
    return S_OK;
  }
  HRESULT ResolveText(LONG, BSTR text, LONG, BSTR* result) override {
    std::u16string t = Text(text);
    // rfind starting at position 0 tests for a prefix only. substr(1) drops just the "$" and keeps
    // the number.
    if (t.rfind(u"$4711", 0) != 0) return S_FALSE;
    std::u16string r = u"resolved " + t.substr(1);
    *result = SysAllocStringLen(r.data(), static_cast<uint32_t>(r.size()));
    return S_OK;
  }
};

// Factories are static objects whose AddRef and Release return fixed values, so they are never
// deleted. QueryInterface hands them out without counting.
template <typename T>
class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // The new object starts at 1. QueryInterface raises it to 2, and the Release drops the creator's
  // reference, leaving 1 for the caller. If QueryInterface fails, the count goes from 1 to 0, the
  // object is deleted and *ppv stays null.
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    T* object = new (std::nothrow) T();
    if (!object) return E_OUTOFMEMORY;
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// One factory per fake class, living for the whole process.
Factory<FakeController> g_controllerFactory;
Factory<FakeKernel> g_kernelFactory;
Factory<FakeTextServer> g_textFactory;

}  // namespace

extern "C" {

// Hands out the matching global factory, or a null pointer with CLASS_E_CLASSNOTAVAILABLE for any
// other CLSID.
KX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (clsid == CLSID_FakeController) return g_controllerFactory.QueryInterface(riid, ppv);
  if (clsid == CLSID_FakeKernel) return g_kernelFactory.QueryInterface(riid, ppv);
  if (clsid == CLSID_FakeTextServer) return g_textFactory.QueryInterface(riid, ppv);
  *ppv = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

// The running-object table may hold references for the life of the process.
KX_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }
// Registration is not offered: both entry points answer E_NOTIMPL.
KX_EXPORT HRESULT DllRegisterServer() { return E_NOTIMPL; }
KX_EXPORT HRESULT DllUnregisterServer() { return E_NOTIMPL; }

}  // extern "C"
