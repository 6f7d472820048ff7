// CItemTrace reports the server's writes of kernel variables to the kernel's
// item trace service, for the variables that service traces.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/ref_count.h"
#include "kestrix/runtime.h"

namespace kxls {

class CItemTrace final : public IKXItemTraceEvents {
 public:
  // A new object with one reference, or nullptr when memory is short.
  static CItemTrace* Create();

  // Connects to the kernel's item trace service, if the kernel offers one,
  // and reads the traced items at once. Called once.
  void Initialise(IKXKernel* kernel, std::u16string_view componentName);
  // Reports a write of a traced variable; other handles cost one look-up.
  // Safe on any thread, also while End runs.
  void Trace(const char16_t* operation, LONG handle, const KXVALUE& value);
  // Disconnects from the service; Trace does nothing afterwards.
  void End();

  // The traced items as last read: handle to variable name.
  std::map<LONG, std::u16string> TracedItems();

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OnTracedItemsChanged() override;

 private:
  CItemTrace() = default;
  ~CItemTrace();

  RefCount refs_;
  // Writers trace on their own threads while the service calls
  // OnTracedItemsChanged and SStopServer ends the trace, so all state is
  // guarded; calls out to the service are made without the lock.
  std::mutex mu_;
  IKXItemTraceSource* source_ = nullptr;  // owning; null = no trace service
  DWORD cookie_ = 0;                      // advise cookie at the source
  std::u16string component_;              // at most 256 units
  std::map<LONG, std::u16string> items_;
};

}  // namespace kxls
