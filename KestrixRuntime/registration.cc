/*
 * Writes and removes the runtime's class registration under classes root, each pass inside a
 * single registry Update call. Every class in kClasses gets a CLSID key holding its display name
 * and an InprocServer32 key naming the module with the Free threading model. Only the controller
 * and the configuration access class also get a versioned and a version-independent ProgID.
 * Unregistering deletes each CLSID key and those four ProgID keys.
 */
#include "registration.h"

#include "kestrix/runtime.h"
#include "kx/guid.h"

namespace kxrt {
namespace {

using kx::reg::Hive;
using kx::reg::Value;

constexpr const char* kProgId = "Kestrix7.Manager.IFController.3";
constexpr const char* kVersionIndependentProgId = "Kestrix7.Manager.IFController";
constexpr const char* kConfigAccessProgId = "Kestrix7.CfgAccess.1";
constexpr const char* kConfigAccessIndependentProgId = "Kestrix7.CfgAccess";
constexpr const char* kConfigAccessName = "Kestrix Configuration Access";

struct ClassEntry {
  const CLSID* clsid;
  const char* name;
};

// Registration and unregistration both walk this table, so a class added here is registered and
// removed alike.
constexpr ClassEntry kClasses[] = {
    {&CLSID_KXController, "Kestrix Controller"},
    {&CLSID_KXKernel, "Kestrix Runtime Kernel"},
    {&CLSID_KXTextServer, "Kestrix Text Server"},
    {&CLSID_KXUserServer, "Kestrix User Server"},
    {&CLSID_KXConfigAccess, kConfigAccessName},
};

// CLSID\{clsid}\ProgID and VersionIndependentProgID, and both ProgID keys
// with CLSID (the independent one also with CurVer).
void WriteProgIds(kx::reg::Tree& tree, const CLSID& clsid, const char* name, const char* progId,
                  const char* independent) {
  // The same GUID text serves as the key name under CLSID and as the CLSID value under both
  // ProgIDs.
  std::string text = kx::GuidToString(clsid);
  std::string key = "CLSID\\" + text;
  tree.CreateKey(Hive::kClassesRoot, key + "\\ProgID")->SetValue("", Value::String(progId));
  tree.CreateKey(Hive::kClassesRoot, key + "\\VersionIndependentProgID")
      ->SetValue("", Value::String(independent));
  // Both ProgIDs get the display name and a CLSID subkey, so either one resolves to the class.
  for (const char* id : {progId, independent}) {
    tree.CreateKey(Hive::kClassesRoot, id)->SetValue("", Value::String(name));
    tree.CreateKey(Hive::kClassesRoot, std::string(id) + "\\CLSID")
        ->SetValue("", Value::String(text));
  }
  tree.CreateKey(Hive::kClassesRoot, std::string(independent) + "\\CurVer")
      ->SetValue("", Value::String(progId));
}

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
    // The controller's display name is given again here, apart from its entry in kClasses.
    WriteProgIds(tree, CLSID_KXController, "Kestrix Controller", kProgId,
                 kVersionIndependentProgId);
    WriteProgIds(tree, CLSID_KXConfigAccess, kConfigAccessName, kConfigAccessProgId,
                 kConfigAccessIndependentProgId);
    // The callback itself always reports OK, so any failure comes from Update.
    return kx::Status::OK();
  });
}

kx::Status UnregisterRuntime(kx::reg::Registry& registry) {
  return registry.Update([&](kx::reg::Tree& tree) {
    for (const ClassEntry& c : kClasses) {
      tree.DeleteKey(Hive::kClassesRoot, "CLSID\\" + kx::GuidToString(*c.clsid));
    }
    // ProgID keys sit outside CLSID, so they are deleted by name beside the class keys.
    tree.DeleteKey(Hive::kClassesRoot, kProgId);
    tree.DeleteKey(Hive::kClassesRoot, kVersionIndependentProgId);
    tree.DeleteKey(Hive::kClassesRoot, kConfigAccessProgId);
    tree.DeleteKey(Hive::kClassesRoot, kConfigAccessIndependentProgId);
    return kx::Status::OK();
  });
}

}  // namespace kxrt
