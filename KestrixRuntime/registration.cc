#include "registration.h"

#include "kestrix/runtime.h"
#include "kx/guid.h"

namespace kxrt {
namespace {

using kx::reg::Hive;
using kx::reg::Value;

constexpr const char* kProgId = "Kestrix7.Manager.IFController.3";
constexpr const char* kVersionIndependentProgId = "Kestrix7.Manager.IFController";

struct ClassEntry {
  const CLSID* clsid;
  const char* name;
};

constexpr ClassEntry kClasses[] = {
    {&CLSID_KXController, "Kestrix Controller"},
    {&CLSID_KXKernel, "Kestrix Runtime Kernel"},
    {&CLSID_KXTextServer, "Kestrix Text Server"},
    {&CLSID_KXUserServer, "Kestrix User Server"},
};

}  // namespace

kx::Status RegisterRuntime(kx::reg::Registry& registry, const std::string& modulePath) {
  return registry.Update([&](kx::reg::Tree& tree) {
    for (const ClassEntry& c : kClasses) {
      std::string key = "CLSID\\" + kx::GuidToString(*c.clsid);
      tree.CreateKey(Hive::kClassesRoot, key)->SetValue("", Value::String(c.name));
      kx::reg::Key* server = tree.CreateKey(Hive::kClassesRoot, key + "\\InprocServer32");
      server->SetValue("", Value::String(modulePath));
      server->SetValue("ThreadingModel", Value::String("Free"));
    }
    std::string clsid = kx::GuidToString(CLSID_KXController);
    std::string key = "CLSID\\" + clsid;
    tree.CreateKey(Hive::kClassesRoot, key + "\\ProgID")->SetValue("", Value::String(kProgId));
    tree.CreateKey(Hive::kClassesRoot, key + "\\VersionIndependentProgID")
        ->SetValue("", Value::String(kVersionIndependentProgId));
    tree.CreateKey(Hive::kClassesRoot, kProgId)->SetValue("", Value::String("Kestrix Controller"));
    tree.CreateKey(Hive::kClassesRoot, std::string(kProgId) + "\\CLSID")
        ->SetValue("", Value::String(clsid));
    tree.CreateKey(Hive::kClassesRoot, kVersionIndependentProgId)
        ->SetValue("", Value::String("Kestrix Controller"));
    tree.CreateKey(Hive::kClassesRoot, std::string(kVersionIndependentProgId) + "\\CLSID")
        ->SetValue("", Value::String(clsid));
    tree.CreateKey(Hive::kClassesRoot, std::string(kVersionIndependentProgId) + "\\CurVer")
        ->SetValue("", Value::String(kProgId));
    return kx::Status::OK();
  });
}

kx::Status UnregisterRuntime(kx::reg::Registry& registry) {
  return registry.Update([&](kx::reg::Tree& tree) {
    for (const ClassEntry& c : kClasses) {
      tree.DeleteKey(Hive::kClassesRoot, "CLSID\\" + kx::GuidToString(*c.clsid));
    }
    tree.DeleteKey(Hive::kClassesRoot, kProgId);
    tree.DeleteKey(Hive::kClassesRoot, kVersionIndependentProgId);
    return kx::Status::OK();
  });
}

}  // namespace kxrt
