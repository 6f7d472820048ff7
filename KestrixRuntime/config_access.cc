/*
 * Implements the configuration access component on top of ConfigStore. OpenConfiguration turns the
 * request into a database path through ResolveDatabase, opens a store for reading or writing and
 * files it in open_ under a fresh handle. ReadValue, WriteValue and EnumValues look the handle up
 * with Find, which returns a shared_ptr so that a concurrent CloseConfiguration cannot destroy the
 * store during a call. Stored text goes back to the caller's VARTYPE through ConvertStoredText.
 * mu_ guards only the handle map; each store serialises its own statements.
 */
#include "config_access.h"

#include <limits>
#include <string>
#include <vector>

#include "kx/bstr.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "project_lookup.h"

namespace kxrt {
namespace {

// Compared without regard to case, so a request ending in "||W" also asks for writing.
constexpr std::string_view kWriteSuffix = "||w";

// A null BSTR reads as empty: SysStringLen of null is 0, so the view is an empty string over a
// valid pointer.
std::u16string_view ViewOf(BSTR s) { return {s ? s : u"", SysStringLen(s)}; }


void SetText(VARIANT* out, std::u16string_view text) {
  VariantInit(out);
  out->vt = VT_BSTR;
  out->bstrVal = kx::NewBstr(text);
}

// Strips only spaces and tabs, so " true\t" still parses as a boolean word.
std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

// "true"/"false" in any case, for the types that hold booleans.
bool ParseBooleanWord(std::u16string_view text, bool* value) {
  std::string word = kx::Utf16ToUtf8(TrimBlanks(text));
  if (kx::EqualsIgnoreCase(word, "true")) {
    *value = true;
  } else if (kx::EqualsIgnoreCase(word, "false")) {
    *value = false;
  } else {
    return false;
  }
  return true;
}

// The stored text as a value of type vt (see config_access.h).
HRESULT ConvertStoredText(std::u16string_view text, VARTYPE vt, VARIANT* out) {
  VariantInit(out);
  if (vt == VT_EMPTY || vt == VT_BSTR) {
    SetText(out, text);
    return S_OK;
  }
  bool flag;
  // Boolean words are checked first; any other text, such as "1" for VT_I2, falls through to
  // VariantChangeType below.
  if ((vt == VT_I2 || vt == VT_BOOL) && ParseBooleanWord(text, &flag)) {
    out->vt = vt;
    if (vt == VT_I2) {
      // -1 is the all-bits-set 16-bit value that VARIANT_TRUE also uses, so both types agree on
      // true.
      out->iVal = flag ? -1 : 0;
    } else {
      out->boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return S_OK;
  }
  VARIANT src;
  SetText(&src, text);
  // Converting from a VT_BSTR source lets the system rules parse the number; for example "70000"
  // to VT_I2 overflows and fails.
  HRESULT hr = VariantChangeType(out, &src, 0, vt);
  VariantClear(&src);
  if (FAILED(hr)) {
    // out is overwritten with the text whatever the failed change left in it.
    SetText(out, text);
    return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

// The database that OpenConfiguration names, and whether it is for writing.
kx::Status ResolveDatabase(std::u16string_view request, std::string* path, bool* writing) {
  // Example: "Standard:703:Plant1||w" means writing with identifier "Standard:703:Plant1", while a
  // plain path is taken as it is for reading.
  std::string text = kx::Utf16ToUtf8(request);
  *writing = text.size() >= kWriteSuffix.size() &&
             kx::EqualsIgnoreCase(text.substr(text.size() - kWriteSuffix.size()), kWriteSuffix);
  if (!*writing) {
    *path = text;
    return kx::Status::OK();
  }
  std::string identifier = text.substr(0, text.size() - kWriteSuffix.size());
  // The active project comes from the registry; its databasePath, not the caller's text, is where
  // writing goes.
  ProjectLocation active;
  kx::Status s = FindActiveProject(kx::reg::Registry(), &active);
  if (!s.ok()) return s;
  // Writing goes only to the active project: a caller naming another one
  // would otherwise change the wrong database without noticing.
  if (!identifier.empty() && !kx::EqualsIgnoreCase(ProjectNameOf(identifier), active.name)) {
    // Reached only for a non-empty identifier whose project name differs from the active one; an
    // empty identifier means the active project.
    return kx::Status::InvalidArgument(identifier + " is not the active project " +
                                       active.identifier);
  }
  *path = active.databasePath;
  return kx::Status::OK();
}

// Copies the BSTR pointers, not the strings, into one task-memory block the caller frees with
// CoTaskMemFree; the strings pass to the caller with them. EnumValues returns before reaching here
// when there are no rows.
HRESULT ToArray(const std::vector<BSTR>& items, BSTR** out) {
  *out = static_cast<BSTR*>(CoTaskMemAlloc(items.size() * sizeof(BSTR)));
  if (!*out) return E_OUTOFMEMORY;
  for (size_t i = 0; i < items.size(); ++i) (*out)[i] = items[i];
  return S_OK;
}

}  // namespace

HRESULT ConfigAccess::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid != IID_IUnknown && riid != IID_IKXConfigAccess) return E_NOINTERFACE;
  *ppv = static_cast<IKXConfigAccess*>(this);
  // The returned pointer carries its own reference, which the caller releases.
  AddRef();
  return S_OK;
}

std::shared_ptr<ConfigStore> ConfigAccess::Find(LONG handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_.find(handle);
  return it == open_.end() ? nullptr : it->second;
}

HRESULT ConfigAccess::OpenConfiguration(BSTR database, LONG* handle) {
  if (!handle) return E_POINTER;
  *handle = 0;
  std::string path;
  bool writing = false;
  kx::Status s = ResolveDatabase(ViewOf(database), &path, &writing);
  std::unique_ptr<ConfigStore> store;
  if (s.ok()) {
    s = writing ? ConfigStore::OpenForWriting(path, &store)
                : ConfigStore::OpenForReading(path, &store);
  }
  if (!s.ok()) return s.ToHResult();

  std::lock_guard<std::mutex> lock(mu_);
  // Never 0, never one still open, even after the counter wraps.
  constexpr LONG kMax = std::numeric_limits<LONG>::max();
  // Example: with next_ at the LONG maximum and that handle free, h takes the maximum and next_
  // wraps to 1; if 1 is still open, the next call moves on to 2.
  LONG h = next_;
  while (open_.count(h)) h = h == kMax ? 1 : h + 1;
  next_ = h == kMax ? 1 : h + 1;
  // The unique_ptr converts to the map's shared_ptr here, which Find can then share with callers.
  open_[h] = std::move(store);
  *handle = h;
  return S_OK;
}

HRESULT ConfigAccess::ReadValue(LONG handle, BSTR section, BSTR key, VARIANT defaultValue,
                                VARIANT* value) {
  if (!value) return E_POINTER;
  VariantInit(value);
  std::shared_ptr<ConfigStore> store = Find(handle);
  // An unknown, closed or zero handle ends here, with value left as an empty VARIANT.
  if (!store) return E_HANDLE;
  std::optional<std::u16string> text;
  kx::Status s = store->Read(std::u16string(ViewOf(section)), std::u16string(ViewOf(key)), &text);
  // A row whose Value is NULL leaves text empty and falls to the default, just like a missing row.
  if (s.ok() && text) return ConvertStoredText(*text, defaultValue.vt, value);
  HRESULT hr = VariantCopy(value, &defaultValue);
  if (FAILED(hr)) return hr;
  // Other store errors still leave the default's copy in value, returned together with the error
  // code.
  return s.ok() || s.IsNotFound() ? S_FALSE : s.ToHResult();
}

HRESULT ConfigAccess::WriteValue(LONG handle, BSTR section, BSTR key, VARIANT value) {
  std::shared_ptr<ConfigStore> store = Find(handle);
  if (!store) return E_HANDLE;
  // Checked before the arguments, so a read-only handle is refused whatever it is given.
  if (store->readOnly()) return E_ACCESSDENIED;
  if (ViewOf(section).empty() || ViewOf(key).empty()) return E_INVALIDARG;
  VARIANT text;
  VariantInit(&text);
  // Every type goes through text here; VT_NULL has no text form, and that failure code is returned
  // as it is.
  HRESULT hr = VariantChangeType(&text, &value, 0, VT_BSTR);
  if (FAILED(hr)) return hr;
  // The BStr takes ownership so the converted string is freed on every path below.
  kx::BStr owned = kx::BStr::Attach(text.bstrVal);
  kx::Status s = store->Write(std::u16string(ViewOf(section)), std::u16string(ViewOf(key)),
                              std::u16string(owned.view()));
  return s.ToHResult();
}

HRESULT ConfigAccess::CloseConfiguration(LONG handle) {
  // Declared before the lock guard, so the store is destroyed only after the guard has released
  // mu_.
  std::shared_ptr<ConfigStore> store;  // closed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  auto it = open_.find(handle);
  if (it == open_.end()) return E_HANDLE;
  store = std::move(it->second);
  open_.erase(it);
  return S_OK;
}

HRESULT ConfigAccess::EnumValues(LONG handle, BSTR** sections, BSTR** keys, BSTR** values,
                                 LONG* count) {
  if (!sections || !keys || !values || !count) return E_POINTER;
  *sections = *keys = *values = nullptr;
  *count = 0;
  std::shared_ptr<ConfigStore> store = Find(handle);
  if (!store) return E_HANDLE;
  std::vector<ConfigRow> rows;
  kx::Status s = store->List(&rows);
  if (!s.ok()) return s.ToHResult();
  // An empty table gives S_OK with null arrays and count 0, so no zero-length blocks are
  // allocated.
  if (rows.empty()) return S_OK;
  std::vector<BSTR> sec, k, v;
  // A NULL Value becomes a null BSTR entry; the three vectors stay index-aligned with rows.
  for (const ConfigRow& row : rows) {
    sec.push_back(kx::NewBstr(row.section));
    k.push_back(kx::NewBstr(row.key));
    v.push_back(row.value ? kx::NewBstr(*row.value) : nullptr);
  }
  // If any of the three allocations fails, every string and any block already allocated are freed;
  // CoTaskMemFree ignores the blocks still null.
  if (ToArray(sec, sections) != S_OK || ToArray(k, keys) != S_OK || ToArray(v, values) != S_OK) {
    for (auto* list : {&sec, &k, &v}) {
      for (BSTR b : *list) SysFreeString(b);
    }
    CoTaskMemFree(*sections);
    CoTaskMemFree(*keys);
    CoTaskMemFree(*values);
    *sections = *keys = *values = nullptr;
    return E_OUTOFMEMORY;
  }
  *count = static_cast<LONG>(rows.size());
  return S_OK;
}

}  // namespace kxrt
