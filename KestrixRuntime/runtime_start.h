// Starting and stopping the runtime's published objects: the kernel, the
// text server and the user server, loaded from a project database and
// registered in the running-object table under CLSID_KXKernel,
// CLSID_KXTextServer and CLSID_KXUserServer.
//
// The first controller created in a process starts them for the active
// project (project_lookup.h) unless a host started them before. When no
// project is set or its database is missing they start empty (the kernel
// still holds "__LOG_ENTRIES") and one message says so through the message
// sink.
#pragma once

#include <string>

#include "kx/status.h"

namespace kxrt {

// Starts (or restarts) the objects from the database at dbPath; an empty
// path means "no project". The status tells whether the database was read;
// the objects are published either way.
kx::Status StartRuntime(const std::string& dbPath);

// Starts them for the active project in the registry.
kx::Status StartActiveProject();

// Starts for the active project unless a start or stop happened before in
// this process. Called by the controller's class object.
void EnsureRuntimeStarted();

// Revokes and releases the three objects.
void StopRuntime();

}  // namespace kxrt
