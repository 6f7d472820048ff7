#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures and builds. Usage: scripts/setup.sh [BUILD_DIR [extra cmake args...]]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true

# dpkg-dev and file: the .deb's dependencies (cpack, dpkg-shlibdeps). chromium and a
# font: the web viewer's browser test.
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsodium-dev
          libsqlite3-dev sqlite3 libpq-dev postgresql libcli11-dev nlohmann-json3-dev jq
          libboost-dev curl libssl-dev openssl
          dpkg-dev file
          chromium fonts-dejavu-core)
# node and npm for the viewer's browser test; a node from elsewhere brings
# its own npm (and refuses Debian's), so the commands decide, not dpkg.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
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

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j2
