#!/usr/bin/env bash
# The main job on the embedded default: set up and build, create a project
# (registry, project database, settings) in a registry of the demo's own,
# register the modules, and run the log server through its lifecycle against
# the runtime, printing what it does.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh build
demo=$PWD/build/demo
export KX_REGISTRY=${KX_REGISTRY:-$demo/registry.reg}
export KX_RUNTIME_LOG=${KX_RUNTIME_LOG:-$demo/Kestrun.LOG}
mkdir -p "$demo"
echo "== registry: $KX_REGISTRY"
build/bin/kxlog init --dir "$demo/Plant1" --name Plant1
build/bin/kxlog version
echo "== settings of the project"
build/bin/kxlog config list
echo "== lifecycle (reports of the runtime's message sink with -v)"
build/bin/kxlog -v status
echo "== kernel variables"
build/bin/kxlog var list
