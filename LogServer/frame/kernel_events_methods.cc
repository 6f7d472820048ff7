// IKXEvents: the sink through which the kernel reports value changes. The
// log server acts on one of them: a non-zero value of the archive trigger
// variable requests a new logbook and resets the trigger to 0.
#include "frame/server_object.h"
#include "runtime/kernel_link.h"
#include "runtime/kernel_value.h"
#include "runtime/named_lock.h"
#include "runtime/value_change_block.h"

namespace kxls {

HRESULT CKXEInterface::OnValueChange(LONG count, VARIANT block, LONG, LONG) {
  if (block.vt != (VT_ARRAY | VT_UI1)) return S_OK;
  SAFEARRAY* array = block.parray;
  void* data = nullptr;
  if (!array || FAILED(SafeArrayAccessData(array, &data))) return S_FALSE;
  if (!data) {
    SafeArrayUnaccessData(array);
    return S_FALSE;
  }
  // Records beyond the data and unusable values are skipped (see
  // ValueChangeBlock); the rest of the block is still handled.
  const ValueChangeBlock records(static_cast<const uint8_t*>(data), SafeArrayByteSize(array),
                                 count);
  VARIANT variant;  // the VARIANT of a type-12 record, copied out of the block
  VariantInit(&variant);
  for (LONG i = 0; i < records.records(); ++i) {
    LONG handle;
    KXVALUE value;
    if (!records.Read(i, &handle, &value, &variant)) continue;
    NamedLockGuard lock(LogbookLock(), "OnValueChange");
    int32_t n;
    const LONG trigger = kernelLink_->triggerHandle();
    if (trigger != -1 && handle == trigger && KernelValueToInt(value, &n) && n != 0) {
      settings.NewLogbookPending = true;
      if (value.type == KXT_VARIANT_REF) {
        // A VARIANT is reset to 0 of its own type where 0 has one, else to
        // a 32-bit 0; clearing bits of it would not make a 0.
        VARIANT zero;
        VariantInit(&zero);
        zero.vt = VT_I4;
        zero.lVal = 0;
        if (FAILED(VariantChangeType(&variant, &zero, 0, variant.vt))) {
          VariantClear(&variant);
          variant = zero;
        }
      } else {
        // The same type with its first 32 data bits cleared is 0 for every
        // integer type; value is our copy, the caller's block stays untouched.
        value.u32 = 0;
      }
      kernelLink_->SetValue(trigger, value);
    }
  }
  VariantClear(&variant);
  SafeArrayUnaccessData(array);
  return S_OK;
}

// The kernel's other notifications carry nothing the log server acts on.
HRESULT CKXEInterface::OnEvent4(LONG, LONG) { return S_OK; }
HRESULT CKXEInterface::OnEvent5(LONG, LONG, LONG, LONG, LONG) { return S_OK; }
HRESULT CKXEInterface::OnEvent6(LONG, LONG, LONG) { return S_OK; }

}  // namespace kxls
