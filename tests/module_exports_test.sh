#!/usr/bin/env bash
# Every module in the build's lib/ (the shared objects without the "lib"
# prefix) exports its four entry points and nothing else: any other dynamic
# symbol can bind the module to the process, and a GNU_UNIQUE one keeps it
# loaded after dlclose. Usage: module_exports_test.sh LIB_DIR
set -euo pipefail
lib=${1:?usage: $0 LIB_DIR}
expected=$'DllCanUnloadNow\nDllGetClassObject\nDllRegisterServer\nDllUnregisterServer'
status=0
seen=()
for so in "$lib"/*.so; do
  name=$(basename "$so")
  case $name in lib*) continue ;; esac
  seen+=("$name")
  actual=$(nm -D --defined-only --format=posix "$so" | awk '{print $1}' | sort)
  if [ "$actual" != "$expected" ]; then
    echo "FAIL $name exports:" >&2
    nm -D --defined-only "$so" | grep -vE ' T Dll(GetClassObject|CanUnloadNow|RegisterServer|UnregisterServer)$' | head -n 20 >&2
    status=1
  else
    echo "ok   $name"
  fi
done
# The product's two modules must be among those checked.
for required in KXLogServer.so KXRuntime.so; do
  if [[ " ${seen[*]} " != *" $required "* ]]; then
    echo "FAIL $required not found in $lib" >&2
    status=1
  fi
done
exit $status
