/*
 * Implements the connection and connection-point enumerators as one template over the interface
 * and the item type, with overloads that add or release the reference inside each kind of item.
 * Each enumerator owns a vector of items and a position, and the vector holds one reference per
 * non-null pointer, released in the destructor. Next hands each item out with a further reference
 * for the caller. Skip and Reset only move the position, and Clone copies the vector and the
 * position with references of its own. The two factory functions build an enumerator at position
 * 0.
 */
#include "frame/enumerators.h"

#include <new>

#include "runtime/ref_count.h"

namespace kxls {
namespace {

// Copies one item out with its own reference.
inline void CopyOut(const CONNECTDATA& in, CONNECTDATA* out) {
  *out = in;
  if (out->pUnk) out->pUnk->AddRef();
}
inline void CopyOut(IConnectionPoint* in, IConnectionPoint** out) {
  *out = in;
  if (in) in->AddRef();
}
inline void Drop(CONNECTDATA& item) {
  if (item.pUnk) item.pUnk->Release();
}
inline void Drop(IConnectionPoint* item) {
  if (item) item->Release();
}
inline void Hold(CONNECTDATA& item) {
  if (item.pUnk) item.pUnk->AddRef();
}
inline void Hold(IConnectionPoint* item) {
  if (item) item->AddRef();
}

template <typename Interface, typename Item>
class Enumerator final : public Interface {
 public:
  Enumerator(std::vector<Item> items, size_t pos) : items_(std::move(items)), pos_(pos) {}
  ~Enumerator() {
    for (Item& item : items_) Drop(item);
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == InterfaceIid()) {
      *ppv = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    ULONG n = refs_.Sub();
    if (n == 0) delete this;
    return n;
  }

  // Fills out from the current position until count items are copied or the end is reached. With 3
  // items and the position at 2, Next(2, ...) copies one item, sets *fetched to 1 and returns
  // S_FALSE. A count above 1 needs fetched, so the caller can learn how many slots were filled.
  HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
    if (fetched) *fetched = 0;
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && pos_ < items_.size()) CopyOut(items_[pos_++], &out[n++]);
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // pos_ never exceeds the size, so left cannot underflow. With 5 items at position 3, Skip(4)
    // finds 2 left, parks the position at 5 and returns S_FALSE.
    size_t left = items_.size() - pos_;
    if (count > left) {
      pos_ = items_.size();
      return S_FALSE;
    }
    pos_ += count;
    return S_OK;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(Interface** ppenum) override {
    if (!ppenum) return E_POINTER;
    *ppenum = nullptr;
    std::vector<Item> copy = items_;
    for (Item& item : copy) Hold(item);
    auto* clone = new (std::nothrow) Enumerator(std::move(copy), pos_);
    if (!clone) return E_OUTOFMEMORY;
    *ppenum = clone;
    return S_OK;
  }

 private:
  static const IID& InterfaceIid();

  RefCount refs_;
  std::vector<Item> items_;
  size_t pos_;
};

template <>
const IID& Enumerator<IEnumConnections, CONNECTDATA>::InterfaceIid() {
  return IID_IEnumConnections;
}
template <>
const IID& Enumerator<IEnumConnectionPoints, IConnectionPoint*>::InterfaceIid() {
  return IID_IEnumConnectionPoints;
}

}  // namespace

HRESULT CreateConnectionsEnum(std::vector<CONNECTDATA> items, IEnumConnections** out) {
  if (!out) {
    // The function takes over the references in items, so it releases them itself when it cannot
    // hand them out.
    for (CONNECTDATA& item : items) Drop(item);
    return E_POINTER;
  }
  *out = new (std::nothrow) Enumerator<IEnumConnections, CONNECTDATA>(std::move(items), 0);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateConnectionPointsEnum(const std::vector<IConnectionPoint*>& points,
                                   IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  std::vector<IConnectionPoint*> held = points;
  for (IConnectionPoint* p : held) Hold(p);
  *out = new (std::nothrow) Enumerator<IEnumConnectionPoints, IConnectionPoint*>(held, 0);
  if (!*out) {
    for (IConnectionPoint* p : held) Drop(p);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace kxls
