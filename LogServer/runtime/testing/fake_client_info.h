// The kernel's client look-ups, for tests: user and machine by client
// identifier.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "kestrix/runtime.h"
#include "kx/bstr.h"

namespace kxtest {

// Answers client look-ups from the public clients map, keyed by client identifier with the pair
// (user, machine); registering and unregistering return E_NOTIMPL.
class FakeClientInfo final : public IKXClientInfo {
 public:
  std::map<ULONG, std::pair<std::u16string, std::u16string>> clients;

  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Reference counting does nothing and Release never deletes, so whoever creates the object owns
  // its lifetime.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT RegisterClient(ULONG, BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT UnregisterClient(ULONG) override { return E_NOTIMPL; }
  HRESULT LookupClientUser(ULONG client, BSTR* user) override {
    return Lookup(client, true, user);
  }
  HRESULT LookupClientMachine(ULONG client, BSTR* machine) override {
    return Lookup(client, false, machine);
  }

 private:
  // An unknown client gives S_FALSE with a null BSTR; a known one gives a newly allocated BSTR of
  // the pair's first (user) or second (machine) text, owned by the caller.
  HRESULT Lookup(ULONG client, bool user, BSTR* out) {
    *out = nullptr;
    auto it = clients.find(client);
    if (it == clients.end()) return S_FALSE;
    *out = kx::BStr(user ? it->second.first : it->second.second).Detach();
    return S_OK;
  }
};

}  // namespace kxtest
