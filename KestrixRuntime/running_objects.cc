/*
 * Keeps a mutex-guarded map from CLSID to one held reference per entry, in a heap table that is
 * never freed. Registering takes its reference before locking and swaps the object into the slot.
 * Revoking removes the entry. Both release the displaced object only after the lock is dropped, so
 * a Release that runs a destructor never runs under the table's mutex. Lookups hand out a new
 * reference taken while the lock is held.
 */
#include "running_objects.h"

#include <cstring>
#include <map>
#include <mutex>

namespace kxrt {
namespace {

struct ClsidLess {
  // Orders CLSIDs by their raw 16 bytes; the order only serves as a map key and carries no
  // meaning.
  bool operator()(const CLSID& a, const CLSID& b) const { return std::memcmp(&a, &b, 16) < 0; }
};

struct Table {
  std::mutex mu;
  std::map<CLSID, IUnknown*, ClsidLess> objects;
};

// Never destroyed: objects published here may run threads that must not be
// torn down by static destruction at process exit.
Table& TheTable() {
  static Table* table = new Table;
  return *table;
}

}  // namespace

HRESULT RegisterRunningObject(const CLSID& clsid, IUnknown* object) {
  if (!object) return E_POINTER;
  object->AddRef();
  IUnknown* old = nullptr;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mu);
    // operator[] creates a null slot for a CLSID not yet present, so old stays null and nothing is
    // released.
    IUnknown*& slot = t.objects[clsid];
    old = slot;
    slot = object;
  }
  if (old) old->Release();
  return S_OK;
}

HRESULT RevokeRunningObject(const CLSID& clsid) {
  IUnknown* old = nullptr;
  {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.objects.find(clsid);
    if (it == t.objects.end()) return S_FALSE;
    old = it->second;
    t.objects.erase(it);
  }
  old->Release();
  return S_OK;
}

HRESULT GetRunningObject(const CLSID& clsid, IUnknown** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  Table& t = TheTable();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.objects.find(clsid);
  if (it == t.objects.end()) return S_FALSE;
  // The reference is taken inside the lock, so a concurrent revoke cannot release the object
  // between the find and the AddRef.
  it->second->AddRef();
  *object = it->second;
  return S_OK;
}

}  // namespace kxrt
