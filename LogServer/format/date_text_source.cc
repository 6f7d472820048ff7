/*
 * Reads the configured language from a 32-bit registry value, falling back to 1031. It reaches the
 * text server by creating a controller, asking that controller's running-object table for the text
 * server object, and querying the object for the text server interface. QueryGroupText then asks
 * for one key in one group. Every failure yields a null pointer, the default language or empty
 * text, and nothing is reported.
 */
#include "format/date_text_source.h"

#include "kx/bstr.h"
#include "kx/registry.h"
#include "runtime/controller_link.h"

namespace kxfmt {
namespace {

constexpr const char* kLanguageKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0";
constexpr LCID kDefaultLanguage = 1031;

}  // namespace

LCID ConfiguredLanguage() {
  kx::reg::Registry registry;
  kx::reg::Value value;
  uint32_t lcid = 0;
  if (registry.GetValue(kx::reg::Hive::kLocalMachine, kLanguageKey, "LCID", &value).ok() &&
      value.GetDword(&lcid)) {
    return lcid;
  }
  return kDefaultLanguage;
}

// Not kxls::GetRunningObject: that reports a missing controller, and the
// formatter's failures are silent.
kx::ComPtr<IKXTextServer> OpenTextServer() {
  kx::ComPtr<IKXRunningObjects> rot;
  if (FAILED(kxls::CreateController(IID_IKXRunningObjects, rot.PutVoid())) || !rot) return {};
  kx::ComPtr<IUnknown> object;
  if (rot->GetRunningObject(CLSID_KXTextServer, object.Put()) != S_OK || !object) return {};
  kx::ComPtr<IKXTextServer> server;
  if (FAILED(object.As(IID_IKXTextServer, &server))) return {};
  return server;
}

std::u16string QueryGroupText(IKXTextServer* server, LCID language, std::u16string_view key,
                              LONG group) {
  kx::BStr keyText(key);
  kx::BStr text;
  LONG id = 0;
  // S_FALSE counts as a failure too, so to callers a missing key and a failed call look alike.
  if (server->GetGroupText(static_cast<LONG>(language), keyText.get(), group, 0, text.Put(),
                           &id) != S_OK) {
    return {};
  }
  return std::u16string(text.view());
}

}  // namespace kxfmt
