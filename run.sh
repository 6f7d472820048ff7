#!/usr/bin/env bash
# The main job on the embedded default: set up and build, register the
# modules in a registry of the demo's own, and run the log server through its
# lifecycle, printing what it does.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh build
export KX_REGISTRY=${KX_REGISTRY:-$PWD/build/demo/registry.reg}
mkdir -p "$(dirname "$KX_REGISTRY")"
echo "== registry: $KX_REGISTRY"
build/bin/kxlog register
build/bin/kxlog version
echo "== lifecycle"
# Without the runtime's kernel the server reports that and stays down; the
# run shows that path until the runtime module is installed beside it.
build/bin/kxlog status || true
