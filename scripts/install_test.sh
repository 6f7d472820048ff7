#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses only what was installed:
# the layout and RUNPATHs, kxlog --help, kxlog register and version against
# a registry of its own, an outside client built with find_package(Kestrix)
# that creates the log server through that registry, and the same client
# compiled with pkg-config. Usage: scripts/install_test.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$(realpath "$tmp")/prefix
fail() { echo "install_test: FAIL: $*" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

# Nothing of the build tree may be reached but through the installation.
unset LD_LIBRARY_PATH
export KX_REGISTRY=$tmp/registry.reg KX_RUNTIME_LOG=$tmp/Kestrun.LOG XDG_DATA_HOME=$tmp/data

cmake --install "$build" --prefix "$prefix" >/dev/null
bindir=$(cache CMAKE_INSTALL_BINDIR) libdir=$(cache CMAKE_INSTALL_LIBDIR)
incdir=$(cache CMAKE_INSTALL_INCLUDEDIR)
moddir=$libdir/kestrix
for f in "$bindir/kxlog" "$libdir/libkxplatform.so" "$moddir/KXLogServer.so" "$moddir/KXRuntime.so" \
         "$incdir/kx/oleauto.h" "$incdir/kestrix/logserver.h" "$incdir/kestrix/runtime.h" \
         "$libdir/cmake/Kestrix/KestrixConfig.cmake" "$libdir/cmake/Kestrix/KestrixConfigVersion.cmake" \
         "$libdir/pkgconfig/kestrix.pc" "share/man/man1/kxlog.1" "share/man/man1/kxlog-query.1" \
         "share/bash-completion/completions/kxlog"; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
for f in "$bindir/kxlog" "$moddir/KXLogServer.so" "$moddir/KXRuntime.so" "$libdir/libkxplatform.so"; do
  if readelf -d "$prefix/$f" | grep -E 'RPATH|RUNPATH' | grep -qF "$build"; then
    fail "$f still points into the build tree: $(readelf -d "$prefix/$f" | grep -E 'RPATH|RUNPATH')"
  fi
done
echo "install_test: layout and RUNPATHs of $prefix ok"

kxlog=$prefix/$bindir/kxlog
"$kxlog" --help >/dev/null || fail "kxlog --help"
out=$("$kxlog" register) || fail "kxlog register: $out"
for m in KXRuntime KXLogServer; do
  grep -qF "registered   $m  $prefix/$moddir/$m.so" <<<"$out" || fail "kxlog register: $m not from $prefix/$moddir: $out"
done
out=$("$kxlog" version) || fail "kxlog version: $out"
grep -qF "7.30.001" <<<"$out" || fail "kxlog version printed: $out"
echo "install_test: installed kxlog registered and created the installed modules"

# A sanitized build's library needs its runtime in the client as well.
flags=""
[ "$(cache KX_SANITIZE)" = ON ] && flags="-fsanitize=address,undefined"
[ "$(cache KX_TSAN)" = ON ] && flags="-fsanitize=thread"
cxx=$(cache CMAKE_CXX_COMPILER)

cmake -S "$root/tests/outside_client" -B "$tmp/client" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  >"$tmp/client.log" 2>&1 || { cat "$tmp/client.log"; fail "find_package(Kestrix)"; }
cmake --build "$tmp/client" >>"$tmp/client.log" 2>&1 || { cat "$tmp/client.log"; fail "client build"; }
"$tmp/client/outside_client" --create || fail "the find_package client"
echo "install_test: find_package(Kestrix) client ran"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(realpath -m "$(pkg-config --variable=moduledir kestrix)")" = "$prefix/$moddir" ] ||
  fail "kestrix.pc moduledir is $(pkg-config --variable=moduledir kestrix)"
# shellcheck disable=SC2046  # pkg-config prints several words
"$cxx" -std=c++20 $flags "$root/tests/outside_client/main.cc" -o "$tmp/pc_client" \
  $(pkg-config --cflags --libs kestrix) -Wl,-rpath,"$prefix/$libdir" || fail "pkg-config client build"
"$tmp/pc_client" || fail "the pkg-config client"
echo "install_test: pkg-config client ran"
