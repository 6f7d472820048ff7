// The class object of KXNETLogServer. It lives as long as the module and
// counts LockServer calls towards DllCanUnloadNow.
#pragma once

#include "kx/unknwn.h"

namespace kxls {

IClassFactory* LogServerClassFactory();

}  // namespace kxls
