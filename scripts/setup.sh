#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures and builds.
#   scripts/setup.sh [--product] [BUILD_DIR [extra cmake args...]]
# --product: what the main job needs and no more: the product's packages,
# no tests, no benchmarks (and none of their packages: GoogleTest, Google
# Benchmark, the browser of the viewer's test, Node.js).
set -euo pipefail
cd "$(dirname "$0")/.."
product=false
if [ "${1:-}" = --product ]; then
  product=true
  shift
fi
build=${1:-build}
shift || true

# The product: compiler, libraries, and curl and jq for the main job's look
# at kxlogd.
packages=(cmake g++ make pkg-config libsodium-dev libsqlite3-dev sqlite3 libpq-dev
          libcli11-dev nlohmann-json3-dev libboost-dev libssl-dev openssl curl jq)
if $product; then
  # Optimised without debug information, and each library compiled as a
  # few large units (CMake's unity build): a cold build of the product
  # takes half the time.
  options=(-DBUILD_TESTING=OFF -DKX_BENCH=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON)
else
  # The tests: GoogleTest and Benchmark, a PostgreSQL server, dpkg-dev and
  # file for the .deb's dependencies (cpack, dpkg-shlibdeps), chromium and a
  # font for the web viewer's browser test.
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev postgresql dpkg-dev file
             chromium fonts-dejavu-core ccache)
  # node and npm for the viewer's browser test; a node from elsewhere brings
  # its own npm (and refuses Debian's), so the commands decide, not dpkg.
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
  # Every source its own unit (tests share helper names across files),
  # also in a build directory the main job configured before.
  options=(-DBUILD_TESTING=ON -DKX_BENCH=ON -DCMAKE_UNITY_BUILD=OFF)
fi
# Extra packages a caller needs beside these (run.sh --server: postgresql).
read -r -d '' -a extra <<<"${KX_SETUP_PACKAGES:-}" || true
packages+=("${extra[@]}")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Builds for the tests compile through ccache: a build that is repeated (CI
# on the same machine, a second clone, another build directory) compiles
# only what changed. Paths count from the source tree, so clones in other
# places share the cache. The main job's build stays as a user's is.
if ! $product && command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD
  options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" "$@" >/dev/null
# KX_BUILD_TARGETS: only these targets (and what they need), e.g. the test
# binaries of one label; separated by blanks or new lines.
read -r -d '' -a targets <<<"${KX_BUILD_TARGETS:-}" || true
cmake --build "$build" -j2 ${targets[@]+--target "${targets[@]}"}
