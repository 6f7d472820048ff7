#!/usr/bin/env bash
# Sets up and builds, then runs every test through CTest.
# Usage: ./test.sh [BUILD_DIR [extra cmake args...]]
set -euo pipefail
cd "$(dirname "$0")"
build=${1:-build}
shift || true
scripts/setup.sh "$build" "$@"
cd "$build"
ctest --output-on-failure -j2 --timeout 300
