#include "frame/registration.h"

#include "frame/registrar.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "resources/resources.h"

namespace kxls {
namespace {

using kx::Status;
using kx::reg::Hive;

constexpr const char* kProgId = "Kestrix7.LogServer.LogInterface";
constexpr const char* kClsid = "355C02D7-E703-4aeb-82E9-E9EFFE9140FA";
constexpr const char* kTypeLib = "FE2355F7-E703-4ab8-BC51-690AB97CBDE3";

Replacements ScriptValues(const std::string& modulePath) {
  return {{"NAME", " Kestrix7 LogServer"}, {"PROGID", kProgId},   {"CLSID", kClsid},
          {"VERSION", "3"},                {"SUBVERSION", "0"},   {"TYPELIB", kTypeLib},
          {"MODULE", modulePath}};
}

// The module holds no type library (there is no such file format on this
// platform; kestrix/logserver.h describes the interfaces), so none is
// registered. The class keeps its TypeLib value, which names the library its
// interfaces belong to. Earlier builds registered the library with the module
// as its file; that entry would send a reader to a file without one.
void RemoveStaleTypeLib(kx::reg::Tree& tree) {
  tree.DeleteKey(Hive::kClassesRoot, std::string("TypeLib\\{") + kTypeLib + "}");
}

}  // namespace

Status RegisterLogServer(const std::string& modulePath) {
  kx::reg::Registry registry;
  // The announcement is best effort: a failure here does not stop the rest.
  registry.SetString(Hive::kLocalMachine, kAnnouncementKey, "Run",
                     std::string(kProgId) + ".3");
  const std::string script = kx::Utf16ToUtf8(RegistrarScript());
  return registry.Update([&](kx::reg::Tree& tree) {
    Status s = RunRegistrarScript(script, ScriptValues(modulePath), true, &tree);
    if (s.ok()) RemoveStaleTypeLib(tree);
    return s;
  });
}

Status UnregisterLogServer(const std::string& modulePath) {
  kx::reg::Registry registry;
  registry.DeleteValue(Hive::kLocalMachine, kAnnouncementKey, "Run");
  const std::string script = kx::Utf16ToUtf8(RegistrarScript());
  return registry.Update([&](kx::reg::Tree& tree) {
    return RunRegistrarScript(script, ScriptValues(modulePath), false, &tree);
  });
}

}  // namespace kxls
