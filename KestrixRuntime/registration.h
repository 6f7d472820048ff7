// Registration of the module's classes in HKEY_CLASSES_ROOT: for the
// controller, kernel, text server, user server and configuration access
// component "CLSID\{clsid}" with its name, "InprocServer32" = the module path
// and ThreadingModel "Free"; for the controller also its ProgID
// "Kestrix7.Manager.IFController.3" and the version-independent
// "Kestrix7.Manager.IFController" (CurVer), for the configuration access
// component likewise "Kestrix7.CfgAccess.1" and "Kestrix7.CfgAccess".
#pragma once

#include <string>

#include "kx/registry.h"
#include "kx/status.h"

namespace kxrt {

kx::Status RegisterRuntime(kx::reg::Registry& registry, const std::string& modulePath);
kx::Status UnregisterRuntime(kx::reg::Registry& registry);

}  // namespace kxrt
