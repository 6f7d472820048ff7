// The item trace service's pieces that do not need the kernel's state: the
// arrays GetTracedItems hands out and the line TraceItem writes. A traced
// write becomes one trace line through the controller's message sink:
//
//   <operation> <variable name> (handle <n>) = <value as text>
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kx/oleauto.h"

namespace kxrt {

struct TracedItem {
  std::u16string name;
  LONG handle;
};

// CoTaskMemAlloc'd arrays of count entries, names by SysAllocString; both
// null when there is nothing to list.
HRESULT TracedItemsToArrays(const std::vector<TracedItem>& items, BSTR** names, LONG** handles,
                            LONG* count);

std::u16string FormatTraceItemText(std::u16string_view operation, std::u16string_view name,
                                   LONG handle, const VARIANT& value);

}  // namespace kxrt
