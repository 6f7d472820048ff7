// A connection point with its sink array. The array starts with 4 slots at
// the first Advise and doubles when it is full; a cookie is the 1-based slot
// number, and a slot freed by Unadvise is reused by the next Advise. The array
// is guarded by the owner's object lock, which deliveries take only for the
// read of one slot.
#pragma once

#include <mutex>
#include <vector>

#include "kx/unknwn.h"

namespace kxls {

class ConnectionPoint final : public IConnectionPoint {
 public:
  // owner: the controlling object, which lends its reference count;
  // container: what GetConnectionPointContainer answers; lock: the owner's
  // object lock.
  ConnectionPoint(IUnknown* owner, IConnectionPointContainer* container, const IID& iid,
                  std::mutex& lock);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  const IID& iid() const { return iid_; }

  // IUnknown: answers IUnknown and IConnectionPoint; the count is the owner's.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* piid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppcpc) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** ppenum) override;

  // For deliveries. SlotCount is the current size of the array.
  size_t SlotCount();
  // Reads slot i under the lock. Returns false when i is no longer below the
  // number of slots; otherwise *sink is the slot's sink with a reference added
  // (null for an empty slot) and *cookie the 1-based position of the first
  // slot that holds the same pointer.
  bool ReadSlot(size_t i, IUnknown** sink, DWORD* cookie);

  // Releases every sink; the owner calls it when it is destroyed.
  void ReleaseAll();

 private:
  IUnknown* owner_;
  IConnectionPointContainer* container_;
  const IID iid_;
  std::mutex& lock_;
  std::vector<IUnknown*> slots_;  // guarded by lock_; each non-null entry owns a reference
};

}  // namespace kxls
