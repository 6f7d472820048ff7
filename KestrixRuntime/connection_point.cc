/*
 * Keeps the sinks behind the kernel's connection points. SinkTable maps cookies from NextCookie to
 * the pointer each sink returned for the table's IID, guarding the map with one mutex.
 * ConnectionPoint forwards Advise and Unadvise to a shared table and passes its reference counting
 * to its container. Readers either look up one cookie with Find or iterate a Snapshot copy without
 * holding the lock.
 */
#include "connection_point.h"

#include <atomic>

namespace kxrt {

DWORD NextCookie() {
  static std::atomic<DWORD> next{0};
  DWORD c;
  do {
    // Adds one before checking, so the first call returns 1. When the counter wraps, the value
    // comes out as 0 and the loop takes the next one, so 0 is never returned.
    c = next.fetch_add(1) + 1;
  } while (c == 0);
  return c;
}

SinkTable::~SinkTable() {
  // Drops the one reference each entry still holds.
  for (auto& [cookie, sink] : sinks_) sink->Release();
}

HRESULT SinkTable::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  void* p = nullptr;
  // The table keeps the pointer that QueryInterface returned, together with the reference it
  // added. A sink lacking the interface is refused, and *cookie stays 0.
  if (FAILED(sink->QueryInterface(iid_, &p)) || !p) return CONNECT_E_CANNOTCONNECT;
  DWORD c = NextCookie();
  {
    std::lock_guard<std::mutex> lock(mu_);
    sinks_[c] = static_cast<IUnknown*>(p);
  }
  *cookie = c;
  return S_OK;
}

HRESULT SinkTable::Unadvise(DWORD cookie) {
  IUnknown* sink = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sinks_.find(cookie);
    if (it == sinks_.end()) return CONNECT_E_NOCONNECTION;
    sink = it->second;
    sinks_.erase(it);
  }
  // Released outside the lock: the sink's destructor may call back.
  sink->Release();
  return S_OK;
}

kx::ComPtr<IUnknown> SinkTable::Find(DWORD cookie) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sinks_.find(cookie);
  return it == sinks_.end() ? kx::ComPtr<IUnknown>() : kx::ComPtr<IUnknown>(it->second);
}

bool SinkTable::Contains(DWORD cookie) const {
  std::lock_guard<std::mutex> lock(mu_);
  return sinks_.count(cookie) != 0;
}

// Copies the entries under the lock so callers can call sinks afterwards, even ones that unadvise
// themselves meanwhile.
std::vector<std::pair<DWORD, kx::ComPtr<IUnknown>>> SinkTable::Snapshot() const {
  std::vector<std::pair<DWORD, kx::ComPtr<IUnknown>>> out;
  std::lock_guard<std::mutex> lock(mu_);
  out.reserve(sinks_.size());
  for (const auto& [cookie, sink] : sinks_) out.emplace_back(cookie, kx::ComPtr<IUnknown>(sink));
  return out;
}

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
  *ppv = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* piid) {
  if (!piid) return E_POINTER;
  *piid = table_->iid();
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppcpc) {
  if (!ppcpc) return E_POINTER;
  owner_->AddRef();
  *ppcpc = owner_;
  return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppenum) {
  if (ppenum) *ppenum = nullptr;
  return E_NOTIMPL;
}

}  // namespace kxrt
