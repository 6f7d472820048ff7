#!/usr/bin/env bash
# End-to-end checks of kxlog against a registry of its own.
set -u
kxlog=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export KX_REGISTRY=$dir/registry.reg
export XDG_DATA_HOME=$dir/data
failures=0

check() {  # check NAME EXPECTED_STATUS COMMAND... ; output in $out
  local name=$1 want=$2
  shift 2
  out=$("$@" 2>&1)
  local got=$?
  if { [ "$want" = 0 ] && [ $got -ne 0 ]; } || { [ "$want" != 0 ] && [ $got -eq 0 ]; }; then
    echo "FAIL: $name (exit $got)"; echo "$out"; failures=$((failures + 1))
  fi
}
expect_in() {  # expect_in NAME TEXT
  if ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL: $1: missing '$2' in:"; echo "$out"; failures=$((failures + 1))
  fi
}

export KX_RUNTIME_LOG=$dir/Kestrun.LOG
for cmd in "" register unregister version status runtime-log var "var list" "var get" "var set" \
           init config "config list" "config get" "config set" \
           catalog "catalog list" "catalog add-category" "catalog add-event"; do
  check "help $cmd" 0 "$kxlog" $cmd --help
done
check "no command" 1 "$kxlog"
check "unknown command" 1 "$kxlog" frobnicate

check "version before register" 1 "$kxlog" version
expect_in "version before register" "kxlog register"

check "status before register" 1 "$kxlog" status
expect_in "status before register" "kxlog register"

# The runtime log is UTF-16LE with CR LF; it prints as UTF-8 lines.
printf '1\x002\x00:\x00 \x00\xfc\x00\r\x00\n\x00' > "$KX_RUNTIME_LOG"
check "runtime log" 0 "$kxlog" runtime-log
[ "$out" = "$(printf '12: \xc3\xbc')" ] || { echo "FAIL: runtime-log printed '$out'"; failures=$((failures + 1)); }

check "register" 0 "$kxlog" register
expect_in "register" "registered   KXRuntime"
expect_in "register" "registered   KXLogServer"
grep -q '"Run"="Kestrix7.LogServer.LogInterface.3"' "$KX_REGISTRY" || { echo "FAIL: no announcement"; failures=$((failures + 1)); }

check "version" 0 "$kxlog" version
expect_in "version" "Protokollserver 7.30.001"

# No project is set up: the runtime starts empty, the server still comes up.
check "status" 0 "$kxlog" status
expect_in "status" "init      SERVER_ACTIVE (0x00000000)"
expect_in "status" "exit      SERVER_DOWN (0x00000000)"
check "status -v" 0 "$kxlog" -v status
expect_in "status -v" "LogServer trace level=0 code=0x00000000 logserver is starting ..."
expect_in "status -v" "LogServer trace level=0 code=0x00000000 ... terminated"

check "var list" 0 "$kxlog" var list
expect_in "var list" "__LOG_ENTRIES"
check "var get" 0 "$kxlog" var get __LOG_ENTRIES
expect_in "var get" "0"
check "var set" 0 "$kxlog" var set __LOG_ENTRIES 42
check "var set not a number" 1 "$kxlog" var set __LOG_ENTRIES forty-two
check "var get unknown" 1 "$kxlog" var get NoSuchVariable
expect_in "var get unknown" "kxlog: no variable NoSuchVariable"

check "config before init" 1 "$kxlog" config list
expect_in "config before init" "kxlog init"

# init: a working project under $XDG_DATA_HOME, registered, with the defaults.
project=$XDG_DATA_HOME/kestrix/projects/Plant1
check "init" 0 "$kxlog" init
expect_in "init" "registry   Actual Project = Standard:703:Plant1"
expect_in "init" "registry   Path = $project"
expect_in "init" "registered   KXRuntime"
expect_in "init" "settings   30 defaults stored, 0 kept"
[ -f "$project/Plant1.KX7" ] && [ -d "$project/Data" ] || { echo "FAIL: init made no project files"; failures=$((failures + 1)); }
grep -q '"DataPath"="'"$project"'/Data"' "$KX_REGISTRY" || { echo "FAIL: no DataPath"; failures=$((failures + 1)); }

check "config list" 0 "$kxlog" config list
expect_in "config list" "log_server     LogPath                      <DATADIR>/Logs"
expect_in "config list" "alarm_server   DataServer"
expect_in "config list" "user_server    StoreFullUserName            0"
[ "$(grep -c . <<<"$out")" = 31 ] || { echo "FAIL: config list has not 30 rows"; echo "$out"; failures=$((failures + 1)); }
check "config get" 0 "$kxlog" config get LOG_SERVER saveusers
[ "$out" = "-1" ] || { echo "FAIL: config get printed '$out'"; failures=$((failures + 1)); }
check "config set" 0 "$kxlog" config set log_server MaxFiles 30
check "config set negative" 0 "$kxlog" config set log_server FastSave -1
check "config set password" 0 "$kxlog" config set log_server DataServerPassword 'o'"'"'hare; --'
check "config list hides password" 0 "$kxlog" config list
expect_in "config list hides password" "DataServerPassword           ********"
check "config get password" 0 "$kxlog" config get log_server DataServerPassword
[ "$out" = "o'hare; --" ] || { echo "FAIL: password read back as '$out'"; failures=$((failures + 1)); }
check "config get unknown" 1 "$kxlog" config get log_server NoSuchKey
expect_in "config get unknown" "no setting log_server NoSuchKey"

# A second init keeps what the first (and config set) stored.
check "init again" 0 "$kxlog" init --dir "$dir/elsewhere"
expect_in "init again" "kept       Actual Project = Standard:703:Plant1"
expect_in "init again" "kept       Path = $project"
expect_in "init again" "kept       log_server MaxFiles = 30"
expect_in "init again" "settings   0 defaults stored, 30 kept"
[ -e "$dir/elsewhere" ] && { echo "FAIL: init again used the new --dir"; failures=$((failures + 1)); }
check "config get after init again" 0 "$kxlog" config get log_server MaxFiles
[ "$out" = "30" ] || { echo "FAIL: MaxFiles is '$out' after init again"; failures=$((failures + 1)); }
check "init another project" 1 "$kxlog" init --name Line2
expect_in "init another project" "Standard:703:Plant1 is active"
check "init bad name" 1 "$kxlog" init --name ../x

# The catalogue of the active project.
check "catalog list empty" 0 "$kxlog" catalog list --json
[ "$out" = "[]" ] || { echo "FAIL: empty catalog printed '$out'"; failures=$((failures + 1)); }
check "add-category" 0 "$kxlog" catalog add-category Pump --text-id 12
expect_in "add-category" "category 1001 added: Pump"
check "add-category odd name" 0 "$kxlog" catalog add-category "O'Brien 100% Ä"
expect_in "add-category odd name" "category 1002 added: O'Brien 100% Ä"
check "add-category low id" 0 "$kxlog" catalog add-category Low --id 5
expect_in "add-category low id" "category 5 added: Low (disabled)"
check "add-category existing name" 0 "$kxlog" catalog add-category Pump --id 3000
expect_in "add-category existing name" "category 1001 exists: Pump"
check "add-category empty name" 1 "$kxlog" catalog add-category ""
check "add-event" 0 "$kxlog" catalog add-event Pump Start
expect_in "add-event" "event 1001 added to category 1001: Start"
check "add-event by id" 0 "$kxlog" catalog add-event 1001 Stop --id 1500
check "add-event next" 0 "$kxlog" catalog add-event 1001 Fault
expect_in "add-event next" "event 1501 added to category 1001: Fault"
check "add-event unknown category" 1 "$kxlog" catalog add-event Nope Start
expect_in "add-event unknown category" "no category Nope"
check "catalog list" 0 "$kxlog" catalog list
expect_in "catalog list" "1001     12       yes      Pump"
expect_in "catalog list" "5        0        no       Low"
check "catalog list events" 0 "$kxlog" catalog list --events Pump --json
expect_in "catalog list events" '"event": 1500'
expect_in "catalog list events" '"name": "Fault"'
check "catalog list json" 0 "$kxlog" catalog list --json
expect_in "catalog list json" '"name": "O'"'"'Brien 100% Ä"'

# The server comes up on the new project.
check "status after init" 0 "$kxlog" status
expect_in "status after init" "init      SERVER_ACTIVE (0x00000000)"
check "status -v after init" 0 "$kxlog" -v status
expect_in "status -v after init" "logserver is starting ..."
expect_in "status -v after init" "... started"

check "unregister" 0 "$kxlog" unregister
check "version after unregister" 1 "$kxlog" version
grep -q 'ServerComponents\\Logbook\]' "$KX_REGISTRY" || { echo "FAIL: announcement key removed"; failures=$((failures + 1)); }

printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\X]\n"A"=\n' > "$KX_REGISTRY"
cp "$KX_REGISTRY" "$dir/before"
check "malformed registry" 1 "$kxlog" register
expect_in "malformed registry" "registry.reg:4"
cmp -s "$KX_REGISTRY" "$dir/before" || { echo "FAIL: malformed registry was rewritten"; failures=$((failures + 1)); }

[ $failures -eq 0 ] && echo "kxlog: all checks passed"
exit $failures
