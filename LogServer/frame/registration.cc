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
constexpr const char* kTypeLibHelp = " Kestrix LogServer V7.3";

Replacements ScriptValues(const std::string& modulePath) {
  return {{"NAME", " Kestrix7 LogServer"}, {"PROGID", kProgId},   {"CLSID", kClsid},
          {"VERSION", "3"},                {"SUBVERSION", "0"},   {"TYPELIB", kTypeLib},
          {"MODULE", modulePath}};
}

// The type library is compiled into the module; its registration names the
// module as the file that holds it.
void RegisterTypeLib(kx::reg::Tree& tree, const std::string& modulePath) {
  std::string base = std::string("TypeLib\\{") + kTypeLib + "}\\3.0";
  tree.CreateKey(Hive::kClassesRoot, base)->SetValue("", kx::reg::Value::String(kTypeLibHelp));
  tree.CreateKey(Hive::kClassesRoot, base + "\\FLAGS")->SetValue("", kx::reg::Value::String("0"));
  tree.CreateKey(Hive::kClassesRoot, base + "\\0\\linux64")
      ->SetValue("", kx::reg::Value::String(modulePath));
  std::string dir = modulePath.substr(0, modulePath.find_last_of('/') + 1);
  tree.CreateKey(Hive::kClassesRoot, base + "\\HELPDIR")->SetValue("", kx::reg::Value::String(dir));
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
    if (s.ok()) RegisterTypeLib(tree, modulePath);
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
