// The server's link to the runtime's kernel: the kernel and its client
// look-ups, the advise cookie of the server's sink, the item trace, and the
// kernel variables the server registers and writes (the archive trigger and
// the entry counter). Writes go at once (SetValue) or in the background
// (SetValueAsync).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "kestrix/runtime.h"
#include "kx/com_ptr.h"
#include "runtime/item_trace.h"

namespace kxls {

class AsyncValueWriter;

class KernelLink {
 public:
  // owner: the server object, which the background writer keeps alive
  // while writes are queued.
  explicit KernelLink(IUnknown& owner);
  // Stops the background writer and releases the links.
  ~KernelLink();
  KernelLink(const KernelLink&) = delete;
  KernelLink& operator=(const KernelLink&) = delete;

  // The links, each with a reference of the caller's own, so a caller on
  // another thread keeps what it got while the lifecycle replaces them.
  kx::ComPtr<IKXKernel> kernel() const;
  kx::ComPtr<IKXClientInfo> clientInfo() const;
  kx::ComPtr<CItemTrace> itemTrace() const;
  // The advise cookie of the server's sink at the kernel; 0 = not advised.
  DWORD cookie() const { return cookie_.load(); }

  // The lifecycle replaces the links; the old one is released outside the
  // link's lock (a release may call back into the server).
  void SetKernel(kx::ComPtr<IKXKernel> kernel);
  void SetClientInfo(kx::ComPtr<IKXClientInfo> info);
  // Ends the item trace in place before it is replaced.
  void SetItemTrace(kx::ComPtr<CItemTrace> trace);
  void SetCookie(DWORD cookie) { cookie_.store(cookie); }

  // Registers a kernel variable under the server's cookie; -1 when the
  // kernel does not know it (or there is no kernel).
  LONG RegisterVariable(std::u16string_view name, LONG notify);
  void UnregisterVariable(LONG handle);

  // Writes value to the kernel variable handle, tracing the write when the
  // item trace follows that variable. True when the kernel took it; false
  // without a kernel (nothing traced).
  bool SetValue(LONG handle, const KXVALUE& value);
  // SetValue on the background writer, in queue order. The value is
  // copied, strings included; the caller keeps no obligation.
  void SetValueAsync(LONG handle, const KXVALUE& value);
  // Waits until every background write queued so far has been made; not
  // under the Logbook lock (see AsyncValueWriter::Flush).
  void FlushWrites();
  // The background writer; created on first use.
  AsyncValueWriter& ValueWriter();

  // The archive trigger variable; -1 when none is registered.
  LONG triggerHandle() const { return triggerHandle_.load(); }
  void SetTriggerHandle(LONG handle) { triggerHandle_.store(handle); }
  // "__LOG_ENTRIES"; -1 when the kernel does not know it.
  LONG counterHandle() const { return counterHandle_.load(); }
  void SetCounterHandle(LONG handle) { counterHandle_.store(handle); }
  // After stored entries: counts them and, when "__LOG_ENTRIES" is
  // registered, writes the new count (type 310) in the background. Callers
  // serialise (the Logbook lock), which keeps the counts queued in counting
  // order. A batch counts once for all its entries.
  void CountEntries(uint32_t stored = 1);
  // Entries counted over the link's life.
  uint32_t entriesCounted() const { return entries_.load(); }

 private:
  IUnknown& owner_;
  mutable std::mutex mu_;  // guards the three links and the writer's creation
  kx::ComPtr<IKXKernel> kernel_;
  kx::ComPtr<IKXClientInfo> clientInfo_;
  kx::ComPtr<CItemTrace> itemTrace_;  // SStartServer to SStopServer
  std::unique_ptr<AsyncValueWriter> valueWriter_;
  std::atomic<DWORD> cookie_{0};
  std::atomic<LONG> triggerHandle_{-1};
  std::atomic<LONG> counterHandle_{-1};
  std::atomic<uint32_t> entries_{0};
};

}  // namespace kxls
