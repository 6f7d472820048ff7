// The runtime's user server, which gives full user names: process-wide, as
// the runtime has one; any server object's start sets it, its stop clears it.
#pragma once

#include "kestrix/runtime.h"
#include "kx/com_ptr.h"

namespace kxls {

// The user server, with a reference of the caller's own, so a stop may
// release it meanwhile; null when there is none.
kx::ComPtr<IKXUserServer> UserServer();
// Replaces the user server (takes the reference given; null releases the
// one held). The old one is released outside the lock.
void ReplaceUserServer(IKXUserServer* server);
// The same without a runtime (adds a reference).
void SetUserServerForTesting(IKXUserServer* server);

}  // namespace kxls
