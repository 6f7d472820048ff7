// Connection points of the kernel. The sinks live in a SinkTable that the
// kernel and its delivery thread share, so a delivery still running when the
// kernel goes away never touches freed memory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kx/com_ptr.h"
#include "kx/unknwn.h"

namespace kxrt {

// Advised sinks of one outgoing interface, keyed by cookie. Thread-safe.
// Each entry holds the sink's pointer to the outgoing interface (obtained by
// QueryInterface at Advise), stored as IUnknown*.
class SinkTable {
 public:
  explicit SinkTable(const IID& iid) : iid_(iid) {}
  ~SinkTable();

  const IID& iid() const { return iid_; }
  // CONNECT_E_CANNOTCONNECT when the sink does not answer the interface.
  HRESULT Advise(IUnknown* sink, DWORD* cookie);
  // CONNECT_E_NOCONNECTION for a cookie that is not advised.
  HRESULT Unadvise(DWORD cookie);
  // The sink of cookie, or null.
  kx::ComPtr<IUnknown> Find(DWORD cookie) const;
  bool Contains(DWORD cookie) const;
  std::vector<std::pair<DWORD, kx::ComPtr<IUnknown>>> Snapshot() const;

 private:
  const IID iid_;
  mutable std::mutex mu_;
  std::map<DWORD, IUnknown*> sinks_;  // each holds one reference
};

// Cookies are unique in the process and never 0, so a cookie names one
// connection at one point even when a client holds several.
DWORD NextCookie();

// IConnectionPoint over a SinkTable; it lives inside its container and
// counts its references there.
class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer* owner, std::shared_ptr<SinkTable> table)
      : owner_(owner), table_(std::move(table)) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }

  HRESULT GetConnectionInterface(IID* piid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppcpc) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override { return table_->Advise(sink, cookie); }
  HRESULT Unadvise(DWORD cookie) override { return table_->Unadvise(cookie); }
  // Enumeration is not offered; nothing in this runtime's clients needs it.
  HRESULT EnumConnections(IEnumConnections** ppenum) override;

  const std::shared_ptr<SinkTable>& table() const { return table_; }

 private:
  IConnectionPointContainer* owner_;
  std::shared_ptr<SinkTable> table_;
};

}  // namespace kxrt
