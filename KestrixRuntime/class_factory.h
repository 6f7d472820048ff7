// The class objects of the module: one per creatable class.
#pragma once

#include "kx/unknwn.h"

namespace kxrt {

// The class object of clsid (a process-wide object that does not count as
// a live object), or null when the module does not serve clsid.
IClassFactory* ClassFactoryFor(const CLSID& clsid);

}  // namespace kxrt
