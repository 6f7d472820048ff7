#include "runtime/kernel_link.h"

#include <memory>
#include <mutex>
#include <string_view>

#include "frame/server_object.h"
#include "kx/bstr.h"
#include "runtime/async_value_writer.h"
#include "runtime/item_trace.h"

namespace kxls {

bool SetValue(CKXEInterface& server, LONG handle, const KXVALUE& value) {
  kx::ComPtr<IKXKernel> kernel = server.kernel();
  if (!kernel) return false;
  if (kx::ComPtr<CItemTrace> trace = server.itemTrace()) trace->Trace(u"SetValue", handle, value);
  // The kernel takes a string's text from the BSTR, not from the value.
  kx::BStr text;
  if (value.type == KXT_STRING8 && value.str8) {
    text = kx::BStr(std::string_view(value.str8));
  } else if (value.type == KXT_STRING16 && value.str16) {
    text = kx::BStr::Attach(SysAllocString(value.str16));
  }
  return kernel->PutValue(handle, value, text.get()) == S_OK;
}

void SetValueAsync(CKXEInterface& server, LONG handle, const KXVALUE& value) {
  server.ValueWriter().Enqueue(handle, value);
}

void WriteEntryCounter(CKXEInterface& server, uint32_t stored) {
  const uint32_t total = server.entryCounter.fetch_add(stored) + stored;
  const LONG handle = server.counterVariableHandle;
  if (handle == -1) return;
  KXVALUE count{};
  count.type = KXT_INT32;
  count.u32 = total;
  SetValueAsync(server, handle, count);
}

AsyncValueWriter& CKXEInterface::ValueWriter() {
  // Creation is rare (once per object); one lock for all objects suffices.
  static std::mutex createMu;
  std::lock_guard<std::mutex> lock(createMu);
  if (!valueWriter_) valueWriter_ = std::make_unique<AsyncValueWriter>(*this);
  return *valueWriter_;
}

}  // namespace kxls
