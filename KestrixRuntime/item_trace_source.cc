/*
 * Builds the item-trace service's outputs: caller-owned arrays of names and handles, and the
 * one-line text of a traced write.
 */
#include "item_trace_source.h"

#include "kernel_types.h"
#include "kx/utf.h"

namespace kxrt {

HRESULT TracedItemsToArrays(const std::vector<TracedItem>& items, BSTR** names, LONG** handles,
                            LONG* count) {
  if (!names || !handles || !count) return E_POINTER;
  *names = nullptr;
  *handles = nullptr;
  *count = 0;
  if (items.empty()) return S_OK;
  auto* n = static_cast<BSTR*>(CoTaskMemAlloc(items.size() * sizeof(BSTR)));
  auto* h = static_cast<LONG*>(CoTaskMemAlloc(items.size() * sizeof(LONG)));
  // If either allocation fails, both are freed and nothing is handed out.
  if (!n || !h) {
    CoTaskMemFree(n);
    CoTaskMemFree(h);
    return E_OUTOFMEMORY;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    n[i] = SysAllocString(items[i].name.c_str());
    h[i] = items[i].handle;
  }
  *names = n;
  *handles = h;
  *count = static_cast<LONG>(items.size());
  return S_OK;
}

std::u16string FormatTraceItemText(std::u16string_view operation, std::u16string_view name,
                                   LONG handle, const VARIANT& value) {
  // For operation "write", name "Archive" and handle 5, the line begins "write Archive (handle 5)
  // = ", followed by the value's text. An empty operation prints as "-".
  std::u16string s(operation.empty() ? u"-" : operation);
  s += u' ';
  s += name;
  s += u" (handle " + kx::Utf8ToUtf16(std::to_string(handle)) + u") = ";
  s += VariantText(value);
  return s;
}

}  // namespace kxrt
