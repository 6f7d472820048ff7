/*
 * Opens the active project's settings through the configuration access component and reads, writes
 * and lists them as UTF-8 text. Open finds the active project in the registry, creates the
 * component by its ProgID and opens a handle. Every other call passes that handle, and the
 * destructor closes it.
 */
#include "project_config.h"

#include <cstdio>
#include <cstdlib>

#include "kx/activation.h"
#include "kx/bstr.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "commands.h"
#include "project_lookup.h"

namespace kxlog {

// Open builds an object only once the handle is nonzero, so this closes a handle that was really
// opened.
ProjectConfig::~ProjectConfig() { access_->CloseConfiguration(handle_); }

std::unique_ptr<ProjectConfig> ProjectConfig::Open(bool writing, std::string* error) {
  kxrt::ProjectLocation project;
  kx::Status s = kxrt::FindActiveProject(kx::reg::Registry(), &project);
  if (!s.ok()) {
    *error = s.message() + "; run 'kxlog init' first";
    return nullptr;
  }
  kx::ComPtr<IKXConfigAccess> access;
  HRESULT hr = kx::CreateInstanceByProgId(kConfigAccessProgId, IID_IKXConfigAccess,
                                          access.PutVoid());
  if (FAILED(hr)) {
    *error = "cannot create the configuration access component (" + HexResult(hr) +
             "); run 'kxlog register'";
    return nullptr;
  }
  // Writing opens by "<identifier>||w"; reading opens by the database path.
  kx::BStr what(writing ? project.identifier + "||w" : project.databasePath);
  LONG handle = 0;
  hr = access->OpenConfiguration(what.get(), &handle);
  // Success is judged by the handle, not by hr: a zero handle fails whatever hr says, and hr only
  // goes into the message.
  if (handle == 0) {
    *error = "cannot open the settings of " + project.identifier + " in " +
             project.databasePath + " (" + HexResult(hr) + ")";
    return nullptr;
  }
  return std::unique_ptr<ProjectConfig>(
      new ProjectConfig(std::move(access), handle, project.identifier, project.databasePath));
}

HRESULT ProjectConfig::Read(const std::string& section, const std::string& key,
                            std::string* value) {
  kx::BStr s(section), k(key);
  VARIANT def, out;
  VariantInit(&def);
  def.vt = VT_BSTR;  // the text as it is stored
  def.bstrVal = nullptr;
  VariantInit(&out);
  HRESULT hr = access_->ReadValue(handle_, s.get(), k.get(), def, &out);
  // Only a BSTR answer with S_OK is taken, and Attach makes the BStr own and free that string; any
  // other answer is cleared so that its contents are released.
  if (hr == S_OK && out.vt == VT_BSTR) {
    *value = kx::BStr::Attach(out.bstrVal).Utf8();
  } else {
    VariantClear(&out);
  }
  return hr;
}

std::string ProjectConfig::ReadOr(const std::string& section, const std::string& key,
                                  const std::string& def) {
  std::string value;
  // Any result but S_OK, including S_FALSE for a missing setting, gives def.
  return Read(section, key, &value) == S_OK ? value : def;
}

bool ProjectConfig::UsesServerStore() {
  // atoi reads a non-numeric text as 0, so only a value of exactly 1 counts: "2" or "abc" gives
  // false.
  return std::atoi(ReadOr("log_server", "DataSystem", "0").c_str()) == 1;
}

HRESULT ProjectConfig::Write(const std::string& section, const std::string& key,
                             const std::string& value) {
  kx::BStr s(section), k(key), v(value);
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = v.get();  // borrowed: v frees it
  return access_->WriteValue(handle_, s.get(), k.get(), text);
}

HRESULT ProjectConfig::List(std::vector<SettingRow>* rows) {
  rows->clear();
  BSTR *sections = nullptr, *keys = nullptr, *values = nullptr;
  LONG count = 0;
  HRESULT hr = access_->EnumValues(handle_, &sections, &keys, &values, &count);
  // On failure the rows stay empty, as they were cleared first.
  if (FAILED(hr)) return hr;
  for (LONG i = 0; i < count; ++i) {
    // Each element is attached so that it is freed at the end of its iteration. The arrays
    // themselves are freed after the loop, and a null value becomes nullopt.
    kx::BStr section = kx::BStr::Attach(sections[i]), key = kx::BStr::Attach(keys[i]),
             value = kx::BStr::Attach(values[i]);
    rows->push_back({section.Utf8(), key.Utf8(),
                     value.IsNull() ? std::nullopt : std::optional<std::string>(value.Utf8())});
  }
  CoTaskMemFree(sections);
  CoTaskMemFree(keys);
  CoTaskMemFree(values);
  return S_OK;
}

}  // namespace kxlog
