// The controller object: IKXRunningObjects over the process-wide table and
// IKXMessageSink over the report writer. Every instance is a view on the
// same process-wide state.
#pragma once

#include "kestrix/runtime.h"

namespace kxrt {

// A new controller with one reference, as IUnknown.
IUnknown* NewController();

}  // namespace kxrt
