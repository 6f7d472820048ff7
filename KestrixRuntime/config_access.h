// The configuration access component "Kestrix7.CfgAccess.1": the settings
// of a project in the table TcfgSystem of its database (config_store.h).
//
// OpenConfiguration takes either a database path, opened for reading, or
// "<project identifier>||w", which opens the active project's database
// (project_lookup.h) for writing; the identifier must name the active
// project (or be empty). Handles count from 1, belong to this instance and
// may be used from any thread.
//
// ReadValue converts the stored text to the VARTYPE of the default:
//   - missing key or NULL value: a copy of the default, S_FALSE;
//   - VT_EMPTY or VT_BSTR default: the text itself;
//   - VT_I2 or VT_BOOL default: "true" and "false" in any case give -1 and 0
//     besides numbers (booleans are read as 16-bit integers, true when not 0);
//   - otherwise VariantChangeType from the text;
//   - a text that does not convert (no number, out of range): the text as
//     VT_BSTR and DISP_E_TYPEMISMATCH, so that the reader's own conversion
//     fails as well and it stops reading.
// WriteValue stores VariantChangeType(value, VT_BSTR): booleans as "-1"/"0".
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "config_store.h"
#include "kestrix/runtime.h"
#include "module_state.h"

namespace kxrt {

class ConfigAccess final : public IKXConfigAccess, RefCounted {
 public:
  // A component with one reference.
  static ConfigAccess* Create() { return new ConfigAccess(); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  HRESULT OpenConfiguration(BSTR database, LONG* handle) override;
  HRESULT ReadValue(LONG handle, BSTR section, BSTR key, VARIANT defaultValue,
                    VARIANT* value) override;
  HRESULT WriteValue(LONG handle, BSTR section, BSTR key, VARIANT value) override;
  HRESULT CloseConfiguration(LONG handle) override;
  HRESULT EnumValues(LONG handle, BSTR** sections, BSTR** keys, BSTR** values,
                     LONG* count) override;

 private:
  ConfigAccess() = default;
  ~ConfigAccess() override = default;

  // The store of handle, or null. The store outlives a concurrent close
  // until the caller is done with it.
  std::shared_ptr<ConfigStore> Find(LONG handle);

  std::mutex mu_;
  std::map<LONG, std::shared_ptr<ConfigStore>> open_;
  LONG next_ = 1;
};

}  // namespace kxrt
