/*
 * Keeps variables in a vector addressed by 1-based handles, plus a name index keyed by the
 * ASCII-lowercased UTF-8 name. Create either adds a variable or returns the existing one, and Find
 * looks a name up. Get bounds-checks a handle, and SetFromText parses text into a variable's
 * storage type.
 */
#include "kernel_variables.h"

#include "kx/utf.h"

namespace kxrt {
namespace {

// Case folding touches ASCII only, so "__log_entries" and "__LOG_ENTRIES" share a key.
std::string NameKey(std::u16string_view name) { return kx::ToLowerAscii(kx::Utf16ToUtf8(name)); }

}  // namespace

HRESULT VariableTable::Create(std::u16string_view name, uint32_t type, LONG* handle) {
  *handle = -1;
  if (name.empty()) return E_INVALIDARG;
  VARTYPE vt;
  if (!StorageVt(type, &vt)) return DISP_E_BADVARTYPE;
  std::string key = NameKey(name);
  auto it = byName_.find(key);
  if (it != byName_.end()) {
    *handle = it->second;
    // A duplicate name returns the existing handle with S_FALSE, and the requested type is
    // ignored.
    return S_FALSE;
  }
  Variable& v = vars_.emplace_back();
  v.name = name;
  v.type = type;
  // The initial value: 0, an empty string, or an empty VARIANT.
  Variant zero;
  zero.get()->vt = VT_I4;
  zero.get()->lVal = 0;
  if (vt == VT_BSTR) {
    v.value.get()->vt = VT_BSTR;
    v.value.get()->bstrVal = SysAllocString(u"");
  } else if (vt != VT_EMPTY) {
    // The int32 zero is converted to the storage type, giving for example 0.0 for float64.
    ConvertToStorage(type, zero.ref(), &v.value);
  }
  *handle = static_cast<LONG>(vars_.size());
  byName_[key] = *handle;
  return S_OK;
}

LONG VariableTable::Find(std::u16string_view name) const {
  auto it = byName_.find(NameKey(name));
  return it == byName_.end() ? -1 : it->second;
}

Variable* VariableTable::Get(LONG handle) {
  // Valid handles run from 1 through size().
  if (handle < 1 || handle > size()) return nullptr;
  return &vars_[static_cast<size_t>(handle - 1)];
}

const Variable* VariableTable::Get(LONG handle) const {
  if (handle < 1 || handle > size()) return nullptr;
  return &vars_[static_cast<size_t>(handle - 1)];
}

HRESULT VariableTable::SetFromText(LONG handle, std::u16string_view text) {
  Variable* v = Get(handle);
  if (!v) return E_INVALIDARG;
  Variant in;
  in.get()->vt = VT_BSTR;
  in.get()->bstrVal = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
  Variant stored;
  HRESULT hr = ConvertToStorage(v->type, in.ref(), &stored);
  // Conversion goes into a temporary, so a failed parse leaves the variable's value unchanged.
  if (FAILED(hr)) return hr;
  v->value = stored;
  return S_OK;
}

}  // namespace kxrt
