#!/usr/bin/env bash
# Sets up and builds, starts a throwaway PostgreSQL server, then runs every
# test through CTest. Usage: ./test.sh [BUILD_DIR [extra cmake args...]]
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
build=${1:-build}
shift || true
scripts/setup.sh "$build" -DKX_WERROR=ON "$@"

# Both engines are tested: the server store needs its server.
if pg=$("$root/scripts/pg-test-server.sh" start); then
  eval "$pg"
  trap '"$root/scripts/pg-test-server.sh" stop || true' EXIT
elif [ "${CI:-}" = true ]; then
  echo "test.sh: cannot start the PostgreSQL test server" >&2
  exit 1
else
  echo "test.sh: no PostgreSQL test server; its tests are skipped" >&2
fi

cd "$build"
status=0
# KX_CTEST_LABEL narrows the run to the tests of one label (CI: "threads").
ctest --output-on-failure -j2 --timeout 300 ${KX_CTEST_LABEL:+-L "$KX_CTEST_LABEL"} || status=$?
exit $status
