/*
 * Implements a connection point whose sinks sit in a growable slot array guarded by the owner's
 * lock. Advise stores each sink's typed interface in the first free slot and Unadvise empties a
 * slot. EnumConnections copies the occupied slots with added references, and deliveries walk the
 * slots through SlotCount and ReadSlot. Unadvise and ReleaseAll release sinks only after leaving
 * the lock.
 */
#include "frame/connection_point.h"

#include <new>

#include "frame/enumerators.h"

namespace kxls {

ConnectionPoint::ConnectionPoint(IUnknown* owner, IConnectionPointContainer* container,
                                 const IID& iid, std::mutex& lock)
    : owner_(owner), container_(container), iid_(iid), lock_(lock) {}

ConnectionPoint::~ConnectionPoint() { ReleaseAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// Forwarding to the owner keeps the owner alive while a client holds the point.
ULONG ConnectionPoint::AddRef() { return owner_->AddRef(); }
ULONG ConnectionPoint::Release() { return owner_->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* piid) {
  if (!piid) return E_POINTER;
  *piid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppcpc) {
  if (!ppcpc) return E_POINTER;
  return container_->QueryInterface(IID_IConnectionPointContainer,
                                    reinterpret_cast<void**>(ppcpc));
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  // Zeroed before any check, so every failure leaves a cookie of 0 when one was passed.
  if (cookie) *cookie = 0;
  if (!sink || !cookie) return E_POINTER;
  IUnknown* typed = nullptr;
  // The slot keeps the interface QueryInterface returns, not the pointer passed in; the reference
  // that query adds becomes the slot's own.
  HRESULT hr = sink->QueryInterface(iid_, reinterpret_cast<void**>(&typed));
  // Only a missing interface maps to CONNECT_E_CANNOTCONNECT; other failures pass through
  // unchanged.
  if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
  if (FAILED(hr)) return hr;
  if (!typed) return CONNECT_E_CANNOTCONNECT;

  std::lock_guard<std::mutex> guard(lock_);
  // First free slot wins, e.g. with 8 slots and slot 1 emptied by Unadvise(2), the next Advise
  // takes slot 1 and gets cookie 2.
  size_t slot = 0;
  while (slot < slots_.size() && slots_[slot] != nullptr) ++slot;
  if (slot == slots_.size()) {
    // No free slot: start with 4, then double.
    size_t grown = slots_.empty() ? 4 : slots_.size() * 2;
    try {
      // New slots are filled with null; on allocation failure the array is unchanged and the
      // query's reference is given back.
      slots_.resize(grown, nullptr);
    } catch (const std::bad_alloc&) {
      typed->Release();
      return CONNECT_E_ADVISELIMIT;
    }
  }
  slots_[slot] = typed;
  *cookie = static_cast<DWORD>(slot + 1);
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  IUnknown* sink = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Cookie 0, a cookie past the array and an emptied slot all count as no connection.
    if (cookie == 0 || cookie > slots_.size() || slots_[cookie - 1] == nullptr) {
      return CONNECT_E_NOCONNECTION;
    }
    sink = slots_[cookie - 1];
    slots_[cookie - 1] = nullptr;
  }
  // Released outside the lock: the sink's destructor may call back into us.
  sink->Release();
  return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** ppenum) {
  if (!ppenum) return E_POINTER;
  *ppenum = nullptr;
  std::vector<CONNECTDATA> items;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) continue;
      // The reference is taken under the lock, so an Unadvise cannot release the sink between the
      // read and the AddRef; the snapshot survives later Unadvise calls.
      slots_[i]->AddRef();
      items.push_back({slots_[i], static_cast<DWORD>(i + 1)});
    }
  }
  return CreateConnectionsEnum(std::move(items), ppenum);
}

size_t ConnectionPoint::SlotCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return slots_.size();
}

bool ConnectionPoint::ReadSlot(size_t i, IUnknown** sink, DWORD* cookie) {
  std::lock_guard<std::mutex> guard(lock_);
  *sink = nullptr;
  *cookie = 0;
  if (i >= slots_.size()) return false;
  IUnknown* s = slots_[i];
  if (!s) return true;
  // The added reference lets the caller use the sink after the lock is released.
  s->AddRef();
  *sink = s;
  for (size_t j = 0; j < slots_.size(); ++j) {
    if (slots_[j] == s) {
      *cookie = static_cast<DWORD>(j + 1);
      break;
    }
  }
  return true;
}

void ConnectionPoint::ReleaseAll() {
  std::vector<IUnknown*> sinks;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Swapping leaves slots_ empty, so SlotCount reads 0 and a later Advise starts again from 4
    // slots.
    sinks.swap(slots_);
  }
  for (IUnknown* s : sinks) {
    if (s) s->Release();
  }
}

}  // namespace kxls
