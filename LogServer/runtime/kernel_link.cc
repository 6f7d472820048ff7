/*
 * Holds the server's links to a kernel: the kernel itself, its client info and an item trace, kept
 * under one mutex and handed out as counted copies used after the lock is released. SetValue
 * writes directly, reporting to the trace first; SetValueAsync queues through a writer made on
 * first use. CountEntries keeps a running total and queues it to the counter variable.
 */
#include "runtime/kernel_link.h"

#include <string_view>
#include <utility>

#include "kx/bstr.h"
#include "runtime/async_value_writer.h"

namespace kxls {

KernelLink::KernelLink(IUnknown& owner) : owner_(owner) {}

KernelLink::~KernelLink() {
  // First, while the kernel it writes to is still held; no write is queued
  // any more, as queued writes keep the owner alive.
  valueWriter_.reset();
  if (itemTrace_) itemTrace_->End();
}

kx::ComPtr<IKXKernel> KernelLink::kernel() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kernel_;
}

kx::ComPtr<IKXClientInfo> KernelLink::clientInfo() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clientInfo_;
}

kx::ComPtr<CItemTrace> KernelLink::itemTrace() const {
  std::lock_guard<std::mutex> lock(mu_);
  return itemTrace_;
}

void KernelLink::SetKernel(kx::ComPtr<IKXKernel> kernel) {
  std::lock_guard<std::mutex> lock(mu_);
  std::swap(kernel_, kernel);
}  // the old one goes with the argument, after the lock

void KernelLink::SetClientInfo(kx::ComPtr<IKXClientInfo> info) {
  std::lock_guard<std::mutex> lock(mu_);
  std::swap(clientInfo_, info);
}

void KernelLink::SetItemTrace(kx::ComPtr<CItemTrace> trace) {
  // The old trace is ended outside mu_, before the swap, since End calls into the trace service.
  if (kx::ComPtr<CItemTrace> old = itemTrace()) old->End();
  std::lock_guard<std::mutex> lock(mu_);
  std::swap(itemTrace_, trace);
}

LONG KernelLink::RegisterVariable(std::u16string_view name, LONG notify) {
  kx::ComPtr<IKXKernel> k = kernel();
  // -1 marks failure, both with no kernel and when registration fails.
  if (!k) return -1;
  kx::BStr bname(name);
  LONG handle = -1, out1 = 0, out2 = 0, out3 = 0;
  if (FAILED(k->RegisterVariable(cookie(), bname.get(), notify, 0, &handle, &out1, &out2, &out3,
                                 0, 0))) {
    return -1;
  }
  return handle;
}

void KernelLink::UnregisterVariable(LONG handle) {
  if (kx::ComPtr<IKXKernel> k = kernel()) k->UnregisterVariable(cookie(), handle);
}

bool KernelLink::SetValue(LONG handle, const KXVALUE& value) {
  kx::ComPtr<IKXKernel> k = kernel();
  if (!k) return false;
  if (kx::ComPtr<CItemTrace> trace = itemTrace()) trace->Trace(u"SetValue", handle, value);
  // The kernel takes a string's text from the BSTR, not from the value.
  kx::BStr text;
  if (value.type == KXT_STRING8 && value.str8) {
    text = kx::BStr(std::string_view(value.str8));
  } else if (value.type == KXT_STRING16 && value.str16) {
    text = kx::BStr::Attach(SysAllocString(value.str16));
  }
  // Only S_OK counts; S_FALSE and failures both give false.
  return k->PutValue(handle, value, text.get()) == S_OK;
}

void KernelLink::SetValueAsync(LONG handle, const KXVALUE& value) {
  ValueWriter().Enqueue(handle, value);
}

void KernelLink::FlushWrites() {
  AsyncValueWriter* writer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Flush runs without mu_ because the writer thread's SetValue takes mu_ through kernel();
    // waiting while holding it would deadlock.
    writer = valueWriter_.get();
  }
  if (writer) writer->Flush();
}

AsyncValueWriter& KernelLink::ValueWriter() {
  std::lock_guard<std::mutex> lock(mu_);
  // Created under mu_, so concurrent first calls build a single writer.
  if (!valueWriter_) valueWriter_ = std::make_unique<AsyncValueWriter>(owner_, *this);
  return *valueWriter_;
}

void KernelLink::CountEntries(uint32_t stored) {
  // fetch_add returns the old total; with 10 stored before and 3 now, 13 is queued.
  const uint32_t total = entries_.fetch_add(stored) + stored;
  const LONG handle = counterHandle_.load();
  // -1 means no counter variable is registered; the total still grows.
  if (handle == -1) return;
  KXVALUE count{};
  count.type = KXT_INT32;
  count.u32 = total;
  SetValueAsync(handle, count);
}

}  // namespace kxls
