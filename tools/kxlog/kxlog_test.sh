#!/usr/bin/env bash
# End-to-end checks of kxlog against a registry of its own.
set -u
kxlog=$1
dir=$(mktemp -d)
pg_db=""  # a PostgreSQL database of the checks, dropped at the end
trap '[ -n "$pg_db" ] && psql -h "$pg_sock" -p "$pg_port" -d postgres -qc "DROP DATABASE IF EXISTS \"$pg_db\"" >/dev/null 2>&1; rm -rf "$dir"' EXIT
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
fail() {  # fail MESSAGE...
  echo "FAIL: $*"; failures=$((failures + 1))
}
expect_in() {  # expect_in NAME TEXT
  if ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL: $1: missing '$2' in:"; echo "$out"; failures=$((failures + 1))
  fi
}

check_exit() {  # check_exit NAME EXIT COMMAND... ; output in $out
  local name=$1 want=$2
  shift 2
  out=$("$@" 2>&1)
  local got=$?
  [ $got -eq "$want" ] || { echo "FAIL: $name (exit $got, not $want)"; echo "$out"; failures=$((failures + 1)); }
}

export KX_RUNTIME_LOG=$dir/Kestrun.LOG
for cmd in "" register unregister version status runtime-log var "var list" "var get" "var set" \
           init config "config list" "config get" "config set" \
           catalog "catalog list" "catalog add-category" "catalog add-event" log current files path query \
           notes "notes add" "notes list" "notes change" "notes remove" "notes history" \
           "catalog enable" "catalog disable" text "text add" "text resolve" verify; do
  check "help $cmd" 0 "$kxlog" $cmd --help
  # In the user's words: no interface or table names, no -1 for yes.
  if grep -E 'IKX|GetLogData|OnRequested|TcfgSystem|HRESULT|-1 or 0|-1/0' <<<"$out"; then
    fail "help $cmd names the server's internals"
  fi
done
# A command line that cannot mean anything is a usage error (2), also when
# kxlog rather than the option parser finds it out.
for args in "log" "log Alarm High x --time noon" "log --batch - --encoding ebcdic" \
            "path /tmp/x --move --leave" "--url http://localhost:1 config list" \
            "--url http://localhost:1 --local query" "query --format xml" "query --from someday" \
            "query --event High" "log Alarm High x --skip 1"; do
  check_exit "usage error: $args" 2 "$kxlog" $args
done
# Usage errors are 2, as shells and scripts expect; --version answers.
check_exit "no command" 2 "$kxlog"
check_exit "unknown command" 2 "$kxlog" frobnicate
check_exit "unknown option" 2 "$kxlog" query --frobnicate
check_exit "version flag" 0 "$kxlog" --version
[[ "$out" =~ ^kxlog\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "kxlog --version printed '$out'"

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
# The product's English name for people; the module's own description (its
# version record keeps the German one) beside it.
expect_in "version" "Kestrix log server 7.30.001 (Protokollserver)"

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
# A project that cannot be made where asked does not become the active one.
check_exit "init where nothing can be made" 1 "$kxlog" init --dir /proc/forbidden/Plant1 --no-seal
expect_in "init where nothing can be made" "cannot make the project directory /proc/forbidden/Plant1"
expect_in "init where nothing can be made" "the registry is unchanged"
grep -q 'Actual Project' "$KX_REGISTRY" && fail "a failed init switched the active project"
check "init" 0 "$kxlog" init --no-seal
expect_in "init" "registry   Actual Project = Standard:703:Plant1"
expect_in "init" "registry   Path = $project"
expect_in "init" "registered   KXRuntime"
expect_in "init" "settings   31 defaults stored, 0 kept"
[ -f "$project/Plant1.KX7" ] && [ -d "$project/Data" ] || { echo "FAIL: init made no project files"; failures=$((failures + 1)); }
grep -q '"DataPath"="'"$project"'/Data"' "$KX_REGISTRY" || { echo "FAIL: no DataPath"; failures=$((failures + 1)); }

check "config list" 0 "$kxlog" config list
expect_in "config list" "log_server     LogPath                      <DATADIR>/Logs"
expect_in "config list" "alarm_server   DataServer"
expect_in "config list" "user_server    StoreFullUserName            0"
[ "$(grep -c . <<<"$out")" = 32 ] || { echo "FAIL: config list has not 31 rows"; echo "$out"; failures=$((failures + 1)); }
check "config get" 0 "$kxlog" config get LOG_SERVER saveusers
[ "$out" = "-1" ] || { echo "FAIL: config get printed '$out'"; failures=$((failures + 1)); }
check "config set" 0 "$kxlog" config set log_server MaxFiles 30
check "config set negative" 0 "$kxlog" config set log_server FastSave -1
expect_in "config set negative" "stored log_server FastSave = -1"
check "config set password" 0 "$kxlog" config set log_server DataServerPassword 'o'"'"'hare; --'
expect_in "config set password" "stored log_server DataServerPassword = ********"
# Checked against what the server reads: a value it cannot read as its kind
# (which would stop it reading every later setting) or a key it does not
# read is refused; words for yes and no are stored as -1 and 0.
check_exit "config set not a number" 1 "$kxlog" config set log_server PageEvent banana
expect_in "config set not a number" 'log_server PageEvent is a whole number from -2147483648 to 2147483647, not "banana"'
check_exit "config set not a boolean" 1 "$kxlog" config set log_server FastSave maybe
check_exit "config set unknown key" 1 "$kxlog" config set log_server NoSuchKey 1
expect_in "config set unknown key" "'kxlog config list --known' lists them"
check "config set forced" 0 "$kxlog" config set log_server RetiredKey 1 --force
expect_in "config set forced" "stored log_server RetiredKey = 1 (not read by the server)"
check "config set a word" 0 "$kxlog" config set LOG_SERVER flushfilebuffers off
expect_in "config set a word" "stored log_server FlushFileBuffers = 0"
# A value of the right kind that the server cannot act on: a page mode it
# does not know would open no logbook at all; a text longer than it keeps
# would be cut. Both are refused, naming what the setting takes.
check_exit "config set out of range" 1 "$kxlog" config set log_server PageEvent 9
expect_in "config set out of range" 'log_server PageEvent takes 0 to 6 (0 daily, 1 weekly, 2 monthly, 3 yearly, 4 on the trigger, 5 never, 6 by interval), not "9"'
check_exit "config set negative count" 1 "$kxlog" config set log_server MaxFiles -3
check_exit "config set no data system" 1 "$kxlog" config set log_server DataSystem 2
check_exit "config set text too long" 1 "$kxlog" config set Global Customer "$(printf 'x%.0s' {1..102})"
expect_in "config set text too long" "takes text of at most 101 characters"
check "config set forced out of range" 0 "$kxlog" config set log_server MaxSizeKb -1 --force
expect_in "config set forced out of range" "stored log_server MaxSizeKb = -1"
check "config set back in range" 0 "$kxlog" config set log_server MaxSizeKb 0
[ "$("$kxlog" config get log_server PageEvent)" = 0 ] || fail "a refused PageEvent was stored"
# An unknown name is answered with the names there are.
check_exit "config set unknown key names the keys" 1 "$kxlog" config set log_server PagEvent 5
expect_in "config set unknown key names the keys" "it reads log_server LogPath, FastSave, FlushFileBuffers"
check_exit "config set unknown section" 1 "$kxlog" config set logserver PageEvent 5
expect_in "config set unknown section" "its sections are log_server, alarm_server, Global, config, user_server"
check "config list known" 0 "$kxlog" config list --known
expect_in "config list known" "log_server     Seal                         boolean  1"
expect_in "config list known" "log_server     SealKeyFile                  text     (not stored"
expect_in "config list known" "log_server     Seal                         boolean  1                0                    yes or no"
expect_in "config list known" "log_server     PageEvent                    number   0                0                    0 to 6 (0 daily"
expect_in "config list known" "log_server     LogPath                      text     <DATADIR>/Logs   <project directory>  text of at most 259 characters"
check "config list kinds" 0 "$kxlog" config list
expect_in "config list kinds" "RetiredKey"
expect_in "config list kinds" "not read by the server"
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
expect_in "init again" "settings   0 defaults stored, 31 kept"
[ -e "$dir/elsewhere" ] && { echo "FAIL: init again used the new --dir"; failures=$((failures + 1)); }
[ -e "$project/seal.key" ] || [ -e "$project/verification.key" ] && fail "init again made keys for a project that does not seal"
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

# Identifiers are 32-bit numbers, as the server reads them: wider ones are
# refused where they enter, and nothing is assigned above the top.
projdb=$project/Plant1.KX7
check "add-category id above 32 bits" 1 "$kxlog" catalog add-category Wide --id 4294968297
expect_in "add-category id above 32 bits" "--id must lie between -2147483648 and 2147483647"
check "add-category text id above 32 bits" 1 "$kxlog" catalog add-category Wide --text-id 2147483648
check "add-event id below 32 bits" 1 "$kxlog" catalog add-event Pump Wide --id -2147483649
[ "$(sqlite3 "$projdb" "SELECT count(*) FROM TlogCategories WHERE Name = 'Wide'")" = 0 ] ||
  fail "a refused identifier was stored"
check "add-category top" 0 "$kxlog" catalog add-category Top --id 2147483647
check "add-category above the top" 1 "$kxlog" catalog add-category AboveTop
expect_in "add-category above the top" "no category identifier is left above 2147483647; give one with --id"
check "add-event top" 0 "$kxlog" catalog add-event Top TopEvent --id 2147483647
check "add-event above the top" 1 "$kxlog" catalog add-event Top AboveTop
expect_in "add-event above the top" "no event identifier is left above 2147483647 in category 2147483647"
sqlite3 "$projdb" "DELETE FROM TlogEvents WHERE CatID = 2147483647; DELETE FROM TlogCategories WHERE CatID = 2147483647"
# Bytes that are no UTF-8 would reach the server as U+FFFD: refused.
check "add-category not UTF-8" 1 "$kxlog" catalog add-category "$(printf 'Bad\377')"
expect_in "add-category not UTF-8" "a name must be UTF-8 text"

# Control characters of a name are printed as escapes, never raw.
ctl=$(printf 'Esc\033[2J\tX\302\233')
check "add-category control characters" 0 "$kxlog" catalog add-category "$ctl" --id 7
expect_in "add-category control characters" 'category 7 added: Esc\x1B[2J\x09X\u009B (disabled)'
check "add-category control characters again" 0 "$kxlog" catalog add-category "$ctl"
expect_in "add-category control characters again" 'category 7 exists: Esc\x1B[2J\x09X\u009B'
check "catalog list control characters" 0 "$kxlog" catalog list
expect_in "catalog list control characters" 'no       Esc\x1B[2J\x09X\u009B'
case "$out" in *$'\033'*|*$'\302\233'*) fail "catalog list printed a control character raw" ;; esac
[ "$(sqlite3 "$projdb" "SELECT Name = CAST(x'4573631B5B324A0958C29B' AS TEXT) FROM TlogCategories WHERE CatID = 7")" = 1 ] ||
  fail "the name with control characters was not stored as given"

# Check and insert are one write transaction: a name that another writer
# adds while this add waits for the lock is found, not added a second time.
# The other writer holds its transaction open for a second, long enough for
# an add that checked outside a transaction to have checked already.
mkfifo "$dir/sql"
sqlite3 "$projdb" <"$dir/sql" >"$dir/sql.out" 2>&1 &
sql_pid=$!
exec 7>"$dir/sql"
echo ".timeout 10000" >&7
echo "BEGIN IMMEDIATE; INSERT INTO TlogCategories(CatID, Name, TextID, Enabled) SELECT 900, 'Racer', 0, 1 WHERE NOT EXISTS (SELECT 1 FROM TlogCategories WHERE Name = 'Racer'); SELECT 'locked';" >&7
for _ in $(seq 200); do grep -q locked "$dir/sql.out" && break; sleep 0.05; done
"$kxlog" catalog add-category Racer --id 901 >"$dir/race.out" 2>&1 &
race_pid=$!
sleep 1
echo "COMMIT;" >&7
exec 7>&-
wait $race_pid || fail "the concurrent add-category failed: $(cat "$dir/race.out")"
wait $sql_pid
out=$(cat "$dir/race.out")
expect_in "concurrent add-category" "category 900 exists: Racer"
[ "$(sqlite3 "$projdb" "SELECT count(*) FROM TlogCategories WHERE Name = 'Racer'")" = 1 ] ||
  fail "a name added concurrently is there twice"

# The server comes up on the new project.
check "status after init" 0 "$kxlog" status
expect_in "status after init" "init      SERVER_ACTIVE (0x00000000)"
check "status -v after init" 0 "$kxlog" -v status
expect_in "status -v after init" "logserver is starting ..."
expect_in "status -v after init" "... started"

# Entries through the server's published interface, as an application writes
# them. Nothing has been logged yet, so there is no current logbook.
check "current before any entry" 1 "$kxlog" current
expect_in "current before any entry" "no logbook has been opened in Standard:703:Plant1 yet"
check "log unknown category" 1 "$kxlog" log Alarm High
expect_in "log unknown category" 'no category named "Alarm"'
check "add Alarm" 0 "$kxlog" catalog add-category Alarm
expect_in "add Alarm" "category 1003 added: Alarm"
check "add High" 0 "$kxlog" catalog add-event Alarm High
check "add Low" 0 "$kxlog" catalog add-event Alarm Low
expect_in "add Low" "event 1002 added to category 1003: Low"
check "log unknown event" 1 "$kxlog" log Alarm Hihg
expect_in "log unknown event" 'no event named "Hihg" in category 1003'
check "log user without machine" 1 "$kxlog" log Alarm High --user bob
check "log machine without user" 1 "$kxlog" log Alarm High --machine pc7
check "log impossible time" 1 "$kxlog" log Alarm High --time 2026-02-29T10:00:00
expect_in "log impossible time" "is no local time"
check "log zoned time" 1 "$kxlog" log Alarm High --time 2026-12-12T10:00:00Z
# A local time the zone skips (the clocks go from 02:00 to 03:00) is refused,
# one it has twice is taken; in a batch with the line it stands on.
check_exit "log skipped time" 2 env TZ=Europe/Berlin "$kxlog" log Alarm High --time 2027-03-28T02:30:00
expect_in "log skipped time" "--time 2027-03-28T02:30:00 does not exist in this time zone: the clocks skip it"
printf 'category,event,time,text\nAlarm,High,2027-03-28T01:30:00,a\nAlarm,High,2027-03-28T02:15:00,b\n' > "$dir/skipped.csv"
check "log batch skipped time" 1 env TZ=Europe/Berlin "$kxlog" log --batch "$dir/skipped.csv"
expect_in "log batch skipped time" 'line 3: time "2027-03-28T02:15:00" does not exist in this time zone'
check_exit "query skipped time" 2 env TZ=Europe/Berlin "$kxlog" query --from 2027-03-28T02:30:00
check "log without event" 1 "$kxlog" log Alarm
check "log batch and entry" 1 "$kxlog" log --batch - Alarm High

check "log" 0 "$kxlog" log Alarm High "Tank 1 high"
expect_in "log" "entry written: category 1003 (Alarm), event 1001 (High)"
check "log by numbers with party and time" 0 "$kxlog" log 1003 1002 "Tank 1 low" \
  --user alice --machine pc7 --time 2026-12-12T10:30:00.250 --param1 p1 --param2 -7
check "current" 0 "$kxlog" current
name=$(sed -n 1p <<<"$out")
file=$(sed -n 2p <<<"$out")
[[ "$name" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] || fail "current names '$name', not a day"
[ "$file" = "$project/Data/Logs/$name.KXL" ] && [ -f "$file" ] || fail "current gives the file '$file'"
# Without --user the server asks the kernel for the client that logged:
# the tool registers under the account and host that run it.
row=$(sqlite3 "$file" "SELECT CatID, Event, User, Machine, Text, Param2 FROM Logbook WHERE Text = 'Tank 1 high'")
[ "$row" = "1003|1001|$(id -un)|$(hostname)|Tank 1 high|0" ] || fail "stored entry: '$row'"
recent=$(sqlite3 "$file" "SELECT abs(Date - (julianday('now', 'localtime') - 2415018.5)) < 0.01 FROM Logbook WHERE Text = 'Tank 1 high'")
[ "$recent" = 1 ] || fail "the entry without --time is not stamped now"
row=$(sqlite3 "$file" "SELECT CatID, Event, User, Machine, Param1, Param2, abs(Date - 46368.437502893519) < 1e-9 FROM Logbook WHERE Text = 'Tank 1 low'")
[ "$row" = "1003|1002|alice|pc7|p1|-7|1" ] || fail "stored entry with --time: '$row'"

# An entry the server drops (a disabled category) is no error, but said.
check "add event to disabled" 0 "$kxlog" catalog add-event Low E1
check "log disabled" 0 "$kxlog" log Low E1 dropped
expect_in "log disabled" "warning: category 5 is disabled: the server drops the entry"
[ "$(sqlite3 "$file" "SELECT count(*) FROM Logbook WHERE Text = 'dropped'")" = 0 ] || fail "a disabled category was stored"
# Switched on and off through the running server, which stores the switch.
check "catalog enable" 0 "$kxlog" catalog enable Low
[ "$out" = "category 5 enabled" ] || fail "catalog enable printed '$out'"
check "log enabled" 0 "$kxlog" log Low E1 kept
check "catalog disable events" 0 "$kxlog" catalog disable Low E1
check "log disabled event" 0 "$kxlog" log Low E1 dropped
expect_in "log disabled event" "disabled"
check "catalog enable unknown" 1 "$kxlog" catalog enable Nope
check "catalog enable unknown event" 1 "$kxlog" catalog enable Low Nope
[ "$(sqlite3 "$file" "SELECT group_concat(Text) FROM Logbook WHERE CatID = 5")" = kept ] ||
  fail "switching category 5 stored: $(sqlite3 "$file" "SELECT group_concat(Text) FROM Logbook WHERE CatID = 5")"
check "catalog switches back" 0 bash -c '"$1" catalog enable Low E1 && "$1" catalog disable Low' _ "$kxlog"

# Texts that entries name by key, in two languages.
check "text add new key without id" 1 "$kxlog" text add Fresh "x"
expect_in "text add new key without id" "give its text number with --id"
check "text add" 0 "$kxlog" text add TankHigh "Tank %1: level high" --id 7001
check "text add de" 0 "$kxlog" text add @TankHigh "Tank %1: Füllstand hoch" --language 1031
check "text add other id" 1 "$kxlog" text add TankHigh "x" --id 7002
check "text resolve" 0 "$kxlog" text resolve '@TankHigh|$T1' --language 1031
[ "$out" = "Tank T1: Füllstand hoch" ] || fail "text resolve printed '$out'"
check "log text key" 0 "$kxlog" log Alarm High '@TankHigh|$T9'
check "query resolves the key" 0 "$kxlog" query --category Alarm --format json --from -1h
[ "$(jq -r -s 'map(select(.reference != null) | .text) | join(",")' <<<"$out")" = "Tank T9: level high" ] ||
  fail "query text key: '$out'"

# A batch: header in its own order, CR LF, quoted texts with commas, quotes
# and line breaks; the first chunk gives names only, the later ones mix names
# and numbers, so they go as identifiers.
batch=$dir/batch.csv
awk 'BEGIN {
  printf "text,param2,event,category,time,param1\r\n"
  for (i = 1; i <= 3000; i++) {
    text = "row " i
    if (i % 250 == 0) text = "\"row " i ", \"\"q\"\"\nline two\""
    if (i <= 1000 || i % 2) { cat = "Alarm"; ev = (i > 1000 ? "Low" : "High") }
    else { cat = 1003; ev = 1001 }
    time = (i % 500 == 0) ? "2026-12-12T10:30:00" : ""
    printf "%s,%d,%s,%s,%s,batch\r\n", text, i, ev, cat, time
  }
}' > "$batch"
check "log batch" 0 "$kxlog" log --batch "$batch"
[ "$out" = "3000 entries written" ] || fail "log batch printed '$out'"
rows=$(sqlite3 "$file" "SELECT count(*), sum(Event = 1002), count(DISTINCT Param2), sum(abs(Date - 46368.4375) < 1e-9) FROM Logbook WHERE Param1 = 'batch' AND CatID = 1003")
[ "$rows" = "3000|1000|3000|6" ] || fail "batch rows (count, Low, distinct, timed): '$rows'"
quoted=$(sqlite3 "$file" "SELECT Text = 'row 250, \"q\"' || char(10) || 'line two' FROM Logbook WHERE Param2 = 250 AND Param1 = 'batch'")
[ "$quoted" = 1 ] || fail "a quoted multi-line text was not kept"
if command -v script >/dev/null; then
  # On a terminal the rows written show as a bar; the chunk of 700 makes
  # five calls.
  out=$(script -qec "$kxlog log --batch '$batch' --chunk 700 --user u --machine m" /dev/null | tr '\r' '\n')
  expect_in "batch progress on a terminal" "] 3000/3000 rows"
  expect_in "batch progress on a terminal" "] 2100/3000 rows"
fi
# Text in: bytes that are no UTF-8 (a CSV written on Windows) are refused
# where they are, unless the batch says its code page; nothing is stored as
# a replacement character.
count_texts() { sqlite3 "$file" "SELECT count(*) FROM Logbook WHERE Param1 = 'enc'"; }
printf 'category,event,text,param1\r\nAlarm,High,plain,enc\r\nAlarm,High,"St\xf6rung \x80 5\r\nzwei",enc\r\n' > "$dir/cp1252.csv"
check_exit "batch not utf-8" 1 "$kxlog" log --batch "$dir/cp1252.csv"
expect_in "batch not utf-8" "$dir/cp1252.csv: line 3: byte 15 (0xF6) is no UTF-8; nothing written (--encoding cp1252 or latin1"
[ "$(count_texts)" = 0 ] || fail "a batch that is no UTF-8 stored entries"
check "batch cp1252" 0 "$kxlog" log --batch "$dir/cp1252.csv" --encoding cp1252
# "Störung € 5" in UTF-8: ö from 0xF6, € from cp1252's 0x80.
enc_hex() { sqlite3 "$file" "SELECT hex(Text) FROM Logbook WHERE Param1 = 'enc' AND Text LIKE 'St%' ORDER BY ID DESC LIMIT 1"; }
[ "$(enc_hex)" = 5374C3B672756E6720E282AC20350D0A7A776569 ] || fail "cp1252 stored $(enc_hex)"
check "batch latin1" 0 "$kxlog" log --batch - --encoding latin1 < "$dir/cp1252.csv"
# Latin-1 takes 0x80 as the control U+0080.
[ "$(enc_hex)" = 5374C3B672756E6720C28020350D0A7A776569 ] || fail "latin1 stored $(enc_hex)"
# Ctrl-C in a batch: the chunk being stored is finished, then the batch
# stops, says what is stored and how to go on; --skip goes on from there, so
# that every row is stored once. (The test raises SIGINT before chunk 2.)
awk 'BEGIN { print "category,event,text,param1"; for (i = 1; i <= 7; i++) print "Alarm,High,r" i ",resume" }' > "$dir/resume.csv"
resumed() { sqlite3 "$file" "SELECT group_concat(Text) FROM (SELECT Text FROM Logbook WHERE Param1 = 'resume' ORDER BY ID)"; }
check_exit "batch interrupted" 130 env KXLOG_TEST_INTERRUPT_AT=2 "$kxlog" log --batch "$dir/resume.csv" --chunk 3
expect_in "batch interrupted" "kxlog: interrupted: 6 entries stored (up to line 7); 'kxlog log --batch $dir/resume.csv --skip 6' goes on from line 8"
[ "$(resumed)" = r1,r2,r3,r4,r5,r6 ] || fail "interrupted batch stored '$(resumed)'"
check_exit "batch skip beyond" 1 "$kxlog" log --batch "$dir/resume.csv" --skip 8
expect_in "batch skip beyond" "holds 7 entries, fewer than --skip 8; nothing written"
check_exit "batch resumed interrupted again" 130 env KXLOG_TEST_INTERRUPT_AT=0 "$kxlog" log --batch "$dir/resume.csv" --skip 6
expect_in "batch resumed interrupted again" "interrupted: 0 entries stored; 'kxlog log --batch $dir/resume.csv --skip 6' goes on from line 8"
check "batch resumed" 0 "$kxlog" log --batch "$dir/resume.csv" --skip 6
[ "$out" = "1 entry written" ] || fail "resumed batch printed '$out'"
[ "$(resumed)" = r1,r2,r3,r4,r5,r6,r7 ] || fail "resumed batch stored '$(resumed)'"
check_exit "log text not utf-8" 1 "$kxlog" log Alarm High "$(printf 'St\xf6rung')"
expect_in "log text not utf-8" "TEXT: byte 3 is no UTF-8; nothing written"
# --grep ignores the case of letters beyond ASCII too.
check "log umlauts" 0 "$kxlog" log Alarm High "STÖRUNG Ölpumpe 2"
check "query grep umlauts" 0 "$kxlog" query --from -1h --format json --grep "störung ölpumpe"
[ "$(jq -r -s 'map(.text) | join("|")' <<<"$out")" = "STÖRUNG Ölpumpe 2" ] || fail "query --grep störung: '$out'"

# Queries: a second logbook, one day earlier, is collected with the current
# one and sorted by date.
other=$project/Data/Logs/2026-11-30.KXL
sqlite3 "$file" ".backup '$other'"
sqlite3 "$other" "DELETE FROM Logbook WHERE Text <> 'Tank 1 low'; UPDATE Logbook SET Text = 'earlier, \"quoted\"', Date = Date - 1, SortBuffer = ''"
check "query csv" 0 "$kxlog" query --category Alarm --from 2026-01-01 --format csv --limit 3
[ "$(sed -n 1p <<<"$out" | tr -d '\r')" = "time,logbook,id,category,event,user,machine,text,param1,param2,notes" ] || fail "query csv header: '$out'"
expect_in "query csv" '2026-11-30,2,Alarm,Low,alice,pc7,"earlier, ""quoted""",p1,-7,no'
[ "$(sed -n 2p <<<"$out" | cut -c1-10)" = "2026-12-11" ] || fail "query csv not sorted: '$out'"
# journalctl's habits: the newest N, newest first, a text to look for.
keys='[.[] | .logbook + "/" + (.id | tostring)] | join(" ")'
check "query all json" 0 "$kxlog" query --from 2026-01-01 --format json
all_keys=$(jq -r -s "$keys" <<<"$out")
check "query newest" 0 "$kxlog" query --from 2026-01-01 --format json -n 2
[ "$(jq -r -s "$keys" <<<"$out")" = "$(tr ' ' '\n' <<<"$all_keys" | tail -n 2 | paste -sd ' ')" ] || fail "query -n 2: '$out'"
check "query reversed" 0 "$kxlog" query --from 2026-01-01 --format json --reverse
[ "$(jq -r -s "$keys" <<<"$out")" = "$(tr ' ' '\n' <<<"$all_keys" | tac | paste -sd ' ')" ] || fail "query --reverse differs"
check "query newest in a table" 0 "$kxlog" query --from 2026-01-01 -n 1 -r
check "query grep" 0 "$kxlog" query --from 2026-01-01 --format json --grep EARLIER
[ "$(jq -r -s 'map(.text) | unique | join("|")' <<<"$out")" = 'earlier, "quoted"' ] || fail "query --grep: '$out'"
check_exit "query oldest and newest" 2 "$kxlog" query --limit 3 -n 2
expect_in "query oldest and newest" "give one of them"
check "query json" 0 "$kxlog" query --from -1d --format json
[ "$(jq -s 'length' <<<"$out")" -ge 3000 ] || fail "query json does not parse or misses entries"
check "query async by user" 0 "$kxlog" query --async --user ALICE --format json
[ "$(jq -r -s 'map(.user) | unique | join(",")' <<<"$out")" = "alice" ] || fail "query --user: '$out'"
check "query table" 0 "$kxlog" query --logbook 2026-11-30
expect_in "query table" "earlier"
expect_in "query table" "pc7"
# GetLogData's rows carry no machine: the column stays empty there.
check "query sync" 0 "$kxlog" query --sync --logbook 2026-11-30 --format csv
expect_in "query sync" 'alice,,"earlier, ""quoted""",p1,-7,no'
# A logbook that is not there, or a range that holds nothing, is said so:
# never an empty answer with exit 0.
check_exit "query bad logbook" 1 "$kxlog" query --logbook ../x
expect_in "query bad logbook" 'no logbook named "../x"'
check_exit "query unknown logbook" 1 "$kxlog" query --logbook Nope
expect_in "query unknown logbook" "'kxlog files' lists them"
check_exit "query reversed range" 2 "$kxlog" query --from 2026-12-02T00:00:00 --to 2026-12-01T00:00:00
expect_in "query reversed range" "is after --to 2026-12-01T00:00:00"
# Day words as journalctl has them: local midnights, and now.
for range in "--from today" "--from yesterday --to today" "--from today --to tomorrow" "--to now" "--from -1d --to now"; do
  check "query $range" 0 "$kxlog" query $range
done
check_exit "query tomorrow after today" 2 "$kxlog" query --from tomorrow --to today
check_exit "query bad word" 2 "$kxlog" query --from someday
expect_in "query bad word" "--from someday is no local time YYYY-MM-DDTHH:MM[:SS], relative span (-2h, -1d) or day word (now, today, yesterday, tomorrow)"
# The server's delivery thread lets go of the tool's result sink after the
# tool has its rows and may be leaving: a sink that went first crashed it.
for i in 1 2 3 4 5 6 7 8 9 10; do check "query again $i" 0 "$kxlog" query --logbook 2026-11-30 --user nobody-at-all; done
check "query bad format" 1 "$kxlog" query --format xml
# A logbook that exists and cannot be read fails the query, alone or among
# others, with a message; never an empty result with exit 0.
broken=$project/Data/Logs/2026-11-29.KXL
cp "$other" "$broken"
check "query indexes a logbook" 0 "$kxlog" query --from 2026-01-01 --limit 1
printf 'not a database' > "$broken"
check "query of a damaged logbook" 1 "$kxlog" query --logbook 2026-11-29
expect_in "query of a damaged logbook" "could not be read"
check "query across a damaged logbook" 1 "$kxlog" query --from 2026-01-01
expect_in "query across a damaged logbook" "could not be read"
rm -f "$broken"
check "query once it is gone" 0 "$kxlog" query --from 2026-01-01 --limit 1

total=$(sqlite3 "$file" "SELECT count(*) FROM Logbook")
check "batch unknown name" 1 "$kxlog" log --batch - <<<$'category,event\nAlarm,High\nAlarm,Hihg'
expect_in "batch unknown name" 'standard input: line 3: no event named "Hihg"'
check "batch open quote" 1 "$kxlog" log --batch - <<<$'category,event,text\nAlarm,High,ok\nAlarm,High,"open\n\nAlarm,High,x'
expect_in "batch open quote" "line 3: a quoted field is not closed"
check "batch field count" 1 "$kxlog" log --batch - <<<$'category,event,text\nAlarm,High,a\nAlarm,High'
expect_in "batch field count" "line 3: 2 fields where the first record has 3"
check "batch unknown column" 1 "$kxlog" log --batch - <<<$'category,event,txt'
check "batch missing file" 1 "$kxlog" log --batch "$dir/none.csv"
[ "$(sqlite3 "$file" "SELECT count(*) FROM Logbook")" = "$total" ] || fail "a refused batch stored entries"
check "batch with a dropped row" 0 "$kxlog" log --batch - <<<$'category,event\nLow,E1\nAlarm,High'
expect_in "batch with a dropped row" "1 entry written, 1 dropped by the server"
expect_in "batch with a dropped row" "warning: category 5 is disabled (first on line 2)"
check "current after batch" 0 "$kxlog" current
[ "$out" = "$name"$'\n'"$file" ] || fail "current after batch: '$out'"

# The same against PostgreSQL. DataServer holds "<host>[:<port>]:<database>";
# the test server's host is its socket directory, and its port is not libpq's
# default, so nothing but the setting carries it.
if [ -n "${KX_TEST_PG_SERVER:-}" ]; then
  pg_sock=${KX_TEST_PG_SERVER%:*}
  pg_port=${KX_TEST_PG_SERVER##*:}
  unset PGHOST PGPORT PGDATABASE
  pg_db="kxlog_cli_$$_$RANDOM"
  pg() { psql -h "$pg_sock" -p "$pg_port" -d "$pg_db" -Atc "$1" 2>&1; }
  check "config DataSystem" 0 "$kxlog" config set log_server DataSystem 1
  check "config DataServer" 0 "$kxlog" config set log_server DataServer "$pg_sock:$pg_port:$pg_db"
  check "pg log" 0 "$kxlog" log Alarm High "Tank 2 high"
  check "pg log with time" 0 "$kxlog" log Alarm Low "Tank 2 low" --user alice --machine pc7 \
    --time 2026-12-12T10:30:00.250
  check "pg current" 0 "$kxlog" current
  pg_name=$out
  [[ "$pg_name" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] || fail "pg current names '$pg_name'"
  row=$(pg "SELECT \"CatID\", \"Event\", \"User\", \"Machine\", \"Date\" IS NOT NULL FROM \"Logbook#$pg_name\" WHERE \"Text\" = 'Tank 2 high'")
  [ "$row" = "1003|1001|$(id -un)|$(hostname)|t" ] || fail "pg stored entry: '$row'"
  row=$(pg "SELECT \"User\", \"Machine\", \"Date\" FROM \"Logbook#$pg_name\" WHERE \"Text\" = 'Tank 2 low'")
  [ "$row" = "alice|pc7|2026-12-12 10:30:00.25" ] || fail "pg stored entry with --time: '$row'"
  check "pg log batch" 0 "$kxlog" log --batch "$batch"
  [ "$out" = "3000 entries written" ] || fail "pg log batch printed '$out'"
  rows=$(pg "SELECT count(*), sum(CASE WHEN \"Event\" = 1002 THEN 1 ELSE 0 END) FROM \"Logbook#$pg_name\" WHERE \"Param1\" = 'batch'")
  [ "$rows" = "3000|1000" ] || fail "pg batch rows: '$rows'"
  quoted=$(pg "SELECT \"Text\" = 'row 250, \"q\"' || chr(10) || 'line two' FROM \"Logbook#$pg_name\" WHERE \"Param2\" = 250")
  [ "$quoted" = t ] || fail "pg: a quoted multi-line text was not kept: '$quoted'"
  psql -h "$pg_sock" -p "$pg_port" -d postgres -qc "DROP DATABASE \"$pg_db\"" >/dev/null || fail "cannot drop $pg_db"
  pg_db=""
  check "config DataSystem back" 0 "$kxlog" config set log_server DataSystem 0
elif [ "${CI:-}" = true ]; then
  fail "KX_TEST_PG_SERVER is not set in CI: the PostgreSQL checks cannot run"
else
  echo "kxlog: KX_TEST_PG_SERVER is not set; the PostgreSQL checks are skipped"
fi

# Logbooks by name, in a project of its own: with PageEvent 5 (Never) the
# server starts a new logbook only when asked, and a started one goes on in
# later runs. The times are pinned so that the ranges are known.
KX_REGISTRY=$dir/shifts.reg
shifts=$dir/shifts
logs=$shifts/Data/Logs
index=$shifts/Data/Shifts_Logbook.KXY
check "shifts init" 0 "$kxlog" init --dir "$shifts" --name Shifts --no-seal
check "shifts category" 0 "$kxlog" catalog add-category Alarm
check "shifts event" 0 "$kxlog" catalog add-event Alarm High
check "files before any logbook" 0 "$kxlog" files --json
[ "$out" = "[]" ] || fail "files before any logbook printed '$out'"
check "new-file while paging daily" 1 "$kxlog" log --new-file ShiftA Alarm High early
expect_in "new-file while paging daily" "project's PageEvent is 0"
expect_in "new-file while paging daily" "nothing written"
[ -z "$(ls -A "$logs")" ] || fail "a refused --new-file wrote: $(ls "$logs")"
check "PageEvent Never" 0 "$kxlog" config set log_server PageEvent 5

check "new-file ShiftA batch" 0 "$kxlog" log --new-file ShiftA --batch - \
  <<<$'category,event,time,text\nAlarm,High,2026-12-12T06:00:00,a1\nAlarm,High,2026-12-12T09:00:00,a2'
[ "$out" = $'2 entries written\ncurrent logbook: ShiftA' ] || fail "new-file batch printed '$out'"
check "log continues ShiftA" 0 "$kxlog" log Alarm High a3 --time 2026-12-12T13:30:00
check "new-file ShiftB" 0 "$kxlog" log --new-file ShiftB Alarm High b1 --time 2026-12-12T14:00:00
expect_in "new-file ShiftB" "current logbook: ShiftB"
check "log continues ShiftB" 0 "$kxlog" log Alarm High b2 --time 2026-12-12T18:00:00
check "log continues ShiftB again" 0 "$kxlog" log Alarm High b3 --time 2026-12-12T21:59:59.250
texts() { sqlite3 "$1" "SELECT group_concat(Text) FROM (SELECT Text FROM Logbook ORDER BY Date)"; }
[ "$(texts "$logs/ShiftA.KXL")" = a1,a2,a3 ] || fail "ShiftA holds '$(texts "$logs/ShiftA.KXL")'"
# A logbook named in another letter case is the one listed, not an empty answer.
check "query logbook in another case" 0 "$kxlog" query --logbook shifta --format csv
[ "$(grep -c ',ShiftA,' <<<"$out")" = 3 ] || fail "query --logbook shifta: '$out'"
[ "$(texts "$logs/ShiftB.KXL")" = b1,b2,b3 ] || fail "ShiftB holds '$(texts "$logs/ShiftB.KXL")'"
check "current after shifts" 0 "$kxlog" current
[ "$out" = "ShiftB"$'\n'"$logs/ShiftB.KXL" ] || fail "current after shifts: '$out'"

# A name the server refuses writes nothing anywhere.
check "new-file empty name" 1 "$kxlog" log --new-file "" Alarm High x1
expect_in "new-file empty name" "the name is empty; nothing written"
check "new-file path" 1 "$kxlog" log --new-file ../Escaped Alarm High x2
expect_in "new-file path" "is no single file or table name"
check "new-file backslash" 1 "$kxlog" log --new-file 'a\b' Alarm High x3
check "new-file dropped entry" 1 "$kxlog" log --new-file ShiftC 5 1 x4
expect_in "new-file dropped entry" "the server would drop the entry and start no logbook"
[ "$(ls "$logs")" = $'ShiftA.KXL\nShiftB.KXL' ] && [ ! -e "$shifts/Data/Escaped.KXL" ] ||
  fail "refused names left: $(ls "$logs" "$shifts/Data")"
[ "$(texts "$logs/ShiftB.KXL")" = b1,b2,b3 ] || fail "a refused --new-file wrote into ShiftB"

# Both logbooks in name order with their ranges, the current one marked.
size_a=$(stat -c %s "$logs/ShiftA.KXL")
size_b=$(stat -c %s "$logs/ShiftB.KXL")
check "files" 0 "$kxlog" files
want=$(printf '  %-6s  %-23s  %-23s  %s\n' NAME FIRST LAST SIZE
       printf '  %-6s  %-23s  %-23s  %s\n' ShiftA 2026-12-12T06:00:00.000 2026-12-12T13:30:00.000 "$size_a"
       printf '* %-6s  %-23s  %-23s  %s\n' ShiftB 2026-12-12T14:00:00.000 2026-12-12T21:59:59.250 "$size_b")
[ "$out" = "$want" ] || { fail "files printed:"; echo "$out"; echo "instead of:"; echo "$want"; }
check "files json" 0 "$kxlog" files --json
rows=$(python3 -c '
import json, sys
for r in json.load(sys.stdin):
    print(r["name"], r["current"], r["first"], r["last"], r["first_date"], round(r["last_date"] * 86400e3), r["size"])
' <<<"$out") || fail "files --json is no JSON: $out"
want="ShiftA False 2026-12-12T06:00:00.000 2026-12-12T13:30:00.000 46368.25 $(( (46368 * 86400 + 13 * 3600 + 1800) * 1000 )) $size_a
ShiftB True 2026-12-12T14:00:00.000 2026-12-12T21:59:59.250 46368.583333333336 $(( (46368 * 86400 + 79199) * 1000 + 250 )) $size_b"
[ "$rows" = "$want" ] || { fail "files --json gives:"; echo "$rows"; }

# The index file as other programs read it: FF FE, then one record of 536
# bytes per logbook in name order, the name as 260 UTF-16LE units (the path
# of the file), FirstTime and LastTime as little-endian doubles.
hex() { od -A n -t x1 "$@" | tr -d ' \n'; }
[ "$(hex -N 2 "$index")" = fffe ] || fail "the index does not start with ff fe: $(hex -N 16 "$index")"
index_size=$(stat -c %s "$index")
[ "$index_size" = $((2 + 536 * 2)) ] || fail "the index has $index_size bytes, not two records"
key=$logs/ShiftA.KXL
[ "$(hex -j 2 -N $((2 * ${#key} + 2)) "$index")" = "$(printf '%s' "$key" | iconv -t UTF-16LE | hex)0000" ] ||
  fail "the first record does not name $key: $(hex -j 2 -N 64 "$index")"
[ "$(od -A n -t f8 -j 522 -N 16 "$index" | xargs)" = "46368.25 46368.5625" ] ||
  fail "the first record's range: $(od -A n -t f8 -j 522 -N 16 "$index")"

# LogPath: shown, refused where it cannot be created, moved and kept.
check "path" 0 "$kxlog" path
[ "$out" = "$logs" ] || fail "path printed '$out'"
check "path uncreatable" 1 "$kxlog" path /proc/forbidden/x --leave
expect_in "path uncreatable" "cannot create the directory /proc/forbidden/x; the logbooks stay in $logs"
check "path macro" 1 "$kxlog" path '<DATADIR>/Other'
check "LogPath unchanged" 0 "$kxlog" config get log_server LogPath
[ "$out" = "<DATADIR>/Logs" ] || fail "a refused path changed LogPath to '$out'"
mkdir "$shifts/Archive" && cp "$logs/ShiftA.KXL" "$shifts/Archive/"
# Logbooks that would be left behind are named, not silently dropped.
check_exit "path leaving logbooks" 1 "$kxlog" path "$shifts/Archive"
expect_in "path leaving logbooks" "2 logbook(s) in $logs would be left behind"
check "path relative" 0 bash -c 'cd "$1" && shift && exec "$@"' _ "$shifts" "$(realpath "$kxlog")" path ./New/../Archive/ --leave
expect_in "path relative" "left 2 logbook(s) in $logs"
expect_in "path relative" "logbooks now in $shifts/Archive (stored"
check "LogPath stored" 0 "$kxlog" config get log_server LogPath
[ "$out" = "$shifts/Archive" ] || fail "path stored '$out'"
check "files in the new path" 0 "$kxlog" files --json
names=$(python3 -c 'import json, sys; print(*[r["name"] + "/" + r["last"] for r in json.load(sys.stdin)])' <<<"$out")
[ "$names" = ShiftA/2026-12-12T13:30:00.000 ] || fail "files in the new path: '$names'"
check "path back" 0 "$kxlog" path "$logs" --leave
check "files back" 0 "$kxlog" files
[ "$(grep -c '^[ *] Shift[AB] ' <<<"$out")" = 2 ] || fail "files back: $out"
# --move takes the logbooks along, whole, and the queries find them there;
# a name taken in the new directory moves nothing.
check "query before the move" 0 "$kxlog" query --from 2026-01-01 --format csv
before_move=$out
check "path move" 0 "$kxlog" path "$shifts/Moved" --move
expect_in "path move" "moved 2 logbook(s) from $logs"
[ -z "$(find "$logs" -name '*.KXL')" ] || fail "path move left $(ls "$logs")"
check "query after the move" 0 "$kxlog" query --from 2026-01-01 --format csv
[ "$out" = "$before_move" ] || fail "the moved logbooks read otherwise: $(diff <(echo "$before_move") <(echo "$out") | head -5)"
cp "$shifts/Moved/ShiftA.KXL" "$logs/ShiftA.KXL"
check_exit "path move onto a name taken" 1 "$kxlog" path "$logs" --move
expect_in "path move onto a name taken" "ShiftA.KXL exists already; nothing was moved"
rm "$logs/ShiftA.KXL"
# Across file systems (to a tmpfs): each file copied whole under a name of
# its own, linked into place, then the original goes; and back again.
other=""
if [ -d /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$shifts")" ]; then
  other=$(mktemp -d /dev/shm/kxlog-test.XXXXXX)
  trap '[ -n "$pg_db" ] && psql -h "$pg_sock" -p "$pg_port" -d postgres -qc "DROP DATABASE IF EXISTS \"$pg_db\"" >/dev/null 2>&1; rm -rf "$dir" "$other"' EXIT
  check "path move across file systems" 0 "$kxlog" path "$other/Logs" --move
  [ -z "$(find "$shifts/Moved" -name '*.KXL')" ] || fail "the move across file systems left $(ls "$shifts/Moved")"
  [ -z "$(find "$other" -name '*.part-*')" ] || fail "a partial copy stayed: $(ls "$other/Logs")"
  check "query across file systems" 0 "$kxlog" query --from 2026-01-01 --format csv
  [ "$out" = "$before_move" ] || fail "the logbooks moved across file systems read otherwise"
  check "path move back across file systems" 0 "$kxlog" path "$shifts/Moved" --move
elif [ "${CI:-}" = true ]; then
  fail "no second file system (/dev/shm) to move logbooks to"
fi
check "path move back" 0 "$kxlog" path "$logs" --move
check "files moved back" 0 "$kxlog" files
[ "$(grep -c '^[ *] Shift[AB] ' <<<"$out")" = 2 ] || fail "files moved back: $out"

# Notes on entries of the shift logbooks (ShiftB the current one, each
# numbering its entries from 1): added, listed with their selections,
# marked in queries, changed and removed, and their versions read back. The
# same checks run on both engines.
notes_checks() {  # notes_checks PREFIX
  local p=$1
  check "$p notes add" 0 "$kxlog" notes add 2 "valve checked, ok" --user anna
  [ "$out" = "note 1 added to entry 2 of the current logbook" ] || fail "$p notes add printed '$out'"
  check "$p notes add second" 0 "$kxlog" notes add 2 "second look"
  [ "$out" = "note 2 added to entry 2 of the current logbook" ] || fail "$p notes add second printed '$out'"
  check "$p notes add old logbook" 0 "$kxlog" notes add 1 "seen by the night shift" --logbook ShiftA \
    --time 2026-12-12T22:15:00
  [ "$out" = 'note 1 added to entry 1 of logbook "ShiftA"' ] || fail "$p notes add old printed '$out'"
  check "$p notes add no entry" 1 "$kxlog" notes add 99 x
  expect_in "$p notes add no entry" "has no entry 99"
  check "$p notes add bad logbook" 1 "$kxlog" notes add 1 x --logbook ../ShiftA
  check "$p notes list" 0 "$kxlog" notes list --format csv
  [ "$(cut -d, -f1,2,4,5 <<<"$out" | tr -d '\r')" = "note,entry,user,text
1,2,anna,\"valve checked
2,2,$(id -un),second look" ] || fail "$p notes list: '$out'"
  check "$p notes list by user" 0 "$kxlog" notes list --user ANNA --format json
  [ "$(jq -r -s 'map(.note) | join(",")' <<<"$out")" = 1 ] || fail "$p notes list --user: '$out'"
  check "$p notes list up to" 0 "$kxlog" notes list --logbook ShiftA --to 2026-12-13T00:00:00 --format json
  [ "$(jq -r -s 'map("\(.note) \(.entry) \(.time)") | join(",")' <<<"$out")" = "1 1 2026-12-12T22:15:00.000" ] ||
    fail "$p notes list --to: '$out'"
  check "$p notes list entry" 0 "$kxlog" notes list --entry 2
  [ "$(wc -l <<<"$out")" = 3 ] || fail "$p notes list --entry: '$out'"
  # The ids of ShiftB's entries that a query marks as having notes.
  marks() { "$kxlog" query --logbook ShiftB --format json | jq -r -s 'map(select(.hasNotes) | .id) | join(",")'; }
  [ "$(marks)" = 2 ] || fail "$p query does not mark the entry with notes: '$(marks)'"
  check "$p notes change" 0 "$kxlog" notes change 1 "valve replaced" --reason "it leaked" --user ben
  check "$p notes list changed" 0 "$kxlog" notes list --entry 2 --format json
  [ "$(jq -r -s 'map(.text + "/" + .user) | join(",")' <<<"$out")" = "valve replaced/anna,second look/$(id -un)" ] ||
    fail "$p notes change: '$out'"
  check "$p notes change missing" 1 "$kxlog" notes change 99 x
  check "$p notes remove" 0 "$kxlog" notes remove 1 --reason "fixed for good"
  [ "$(marks)" = 2 ] || fail "$p one of two notes removed cleared the mark"
  check "$p notes remove last" 0 "$kxlog" notes remove 2
  [ -z "$(marks)" ] || fail "$p the last note removed left the mark: '$(marks)'"
  check "$p notes remove missing" 1 "$kxlog" notes remove 2
  expect_in "$p notes remove missing" "has no note 2"
  # Every version of the removed notes: who, why, the text before and after;
  # changes at their UTC time. A change or removal that failed left no row.
  check "$p notes history" 0 "$kxlog" notes history 1 --format json
  [ "$(jq -r -s 'map("\(.version) \(.kind) \(.entry) \(.user) \(.reason)/\(.old)/\(.new)") | join("|")' <<<"$out")" = \
    "1 added 2 anna /null/valve checked, ok|2 changed 2 ben it leaked/valve checked, ok/valve replaced|3 removed 2 $(id -un) fixed for good/valve replaced/null" ] ||
    fail "$p notes history: '$out'"
  [ "$(jq -r -s 'map(.time | test("^2[0-9-]{9}T[0-9:.]{12}Z$")) | join(",")' <<<"$out")" = false,true,true ] ||
    fail "$p notes history times: '$out'"
  check "$p notes history csv" 0 "$kxlog" notes history 2 --format csv
  [ "$(cut -d, -f1,2,5,6,7,8 <<<"$out" | tr -d '\r')" = "version,kind,user,reason,old,new
1,added,$(id -un),,,second look
2,removed,$(id -un),,second look," ] || fail "$p notes history csv: '$out'"
  check "$p notes history missing" 1 "$kxlog" notes history 99
  expect_in "$p notes history missing" "has no note 99 and no history of one"
  if [ "$p" = pg ]; then
    rows=$(pg 'SELECT count(*) FROM "NoteHistory#ShiftB"')
  else
    rows=$(sqlite3 "$logs/ShiftB.KXL" 'SELECT count(*) FROM NoteHistory')
  fi
  [ "$rows" = 3 ] || fail "$p the history of ShiftB holds '$rows' rows"
}
notes_checks file

# The same logbooks by name on PostgreSQL.
if [ -n "${KX_TEST_PG_SERVER:-}" ]; then
  pg_db="kxlog_files_$$_$RANDOM"
  check "shifts DataSystem" 0 "$kxlog" config set log_server DataSystem 1
  check "shifts DataServer" 0 "$kxlog" config set log_server DataServer "$pg_sock:$pg_port:$pg_db"
  check "pg new-file ShiftA" 0 "$kxlog" log --new-file ShiftA Alarm High pa1 --time 2026-12-12T06:00:00
  check "pg log continues ShiftA" 0 "$kxlog" log Alarm High pa2 --time 2026-12-12T13:30:00
  check "pg new-file ShiftB" 0 "$kxlog" log --new-file ShiftB Alarm High pb1 --time 2026-12-12T14:00:00
  check "pg log continues ShiftB" 0 "$kxlog" log Alarm High pb2 --time 2026-12-12T21:59:59.250
  for shift in A B; do
    row=$(pg "SELECT string_agg(\"Text\", ',' ORDER BY \"Date\") FROM \"Logbook#Shift$shift\"")
    want=$([ $shift = A ] && echo pa1,pa2 || echo pb1,pb2)
    [ "$row" = "$want" ] || fail "pg Shift$shift holds '$row'"
  done
  check "pg current after shifts" 0 "$kxlog" current
  [ "$out" = ShiftB ] || fail "pg current after shifts: '$out'"
  check "pg files" 0 "$kxlog" files
  want=$(printf '  %-6s  %-23s  %-23s  %s\n' NAME FIRST LAST SIZE
         printf '  %-6s  %-23s  %-23s  %s\n' ShiftA 2026-12-12T06:00:00.000 2026-12-12T13:30:00.000 -
         printf '* %-6s  %-23s  %-23s  %s\n' ShiftB 2026-12-12T14:00:00.000 2026-12-12T21:59:59.250 -)
  [ "$out" = "$want" ] || { fail "pg files printed:"; echo "$out"; }
  # A query over both server logbooks: collected and sorted by time.
  check "pg query csv" 0 "$kxlog" query --from 2026-12-12T00:00:00 --to 2026-12-13T00:00:00 --format csv
  texts=$(sed 1d <<<"$out" | cut -d, -f8 | paste -sd, -)
  [ "$texts" = "pa1,pa2,pb1,pb2" ] || fail "pg query csv: '$out'"
  check "pg query json" 0 "$kxlog" query --from 2026-12-12T00:00:00 --format json
  [ "$(jq -r -s 'map(.logbook) | join(",")' <<<"$out")" = "ShiftA,ShiftA,ShiftB,ShiftB" ] ||
    fail "pg query json: '$out'"
  notes_checks pg
  psql -h "$pg_sock" -p "$pg_port" -d postgres -qc "DROP DATABASE \"$pg_db\"" >/dev/null || fail "cannot drop $pg_db"
  pg_db=""
fi
# Sealed logbooks, in a project of their own: init makes the keys, verify
# proves the chain and names its first break.
KX_REGISTRY=$dir/sealed.reg
sealed=$dir/sealed
vkey=$sealed/verification.key
check "sealed init" 0 "$kxlog" init --dir "$sealed" --name Sealed --verification-key "$vkey"
expect_in "sealed init" "settings   31 defaults stored, 0 kept"
expect_in "sealed init" "off this machine"
[ "$(stat -c %a "$vkey" 2>/dev/null)" = 600 ] && [ "$(stat -c %a "$sealed/seal.key" 2>/dev/null)" = 600 ] ||
  fail "sealed init made no key files of mode 0600"
[ "$(grep -c kxseal-verification-key-v1 <<<"$out")" = 1 ] || fail "sealed init did not show the key once"
grep -qF -- "$(cat "$vkey")" <<<"$out" || fail "sealed init showed another key than its file holds"
check "sealed Seal" 0 "$kxlog" config get log_server Seal
[ "$out" = 1 ] || fail "Seal is '$out' after init"
check "sealed init again" 0 "$kxlog" init
expect_in "sealed init again" "kept       sealing key file $sealed/seal.key"
grep -q kxseal <<<"$out" && fail "init again showed a key"
check "sealed category" 0 "$kxlog" catalog add-category Alarm
check "sealed event" 0 "$kxlog" catalog add-event Alarm High
check_exit "verify before any entry" 1 "$kxlog" verify --key "$vkey"
expect_in "verify before any entry" "nothing sealed"
# Another key in the file's own format (BLAKE2b-256 check digits), made here.
wrong=$dir/wrong.key
python3 -c 'import hashlib, os; v = os.urandom(32)
print("kxseal-verification-key-v1", v.hex(), hashlib.blake2b(v, digest_size=32).digest()[:4].hex())' > "$wrong"
chmod 600 "$wrong"

sealed_checks() {  # sealed_checks PREFIX: on the engine the project uses now
  local p=$1 name rc
  for i in 1 2 3; do check "$p sealed log $i" 0 "$kxlog" log Alarm High "entry $i"; done
  name=$("$kxlog" current | head -n 1)
  check_exit "$p verify" 0 "$kxlog" verify --key "$vkey"
  # Each kxlog run is a run of the server: its stop ends an epoch.
  expect_in "$p verify" "OK: 3 entries, 3 epochs, 1 logbooks sealed"
  check_exit "$p verify json" 0 "$kxlog" verify --key "$vkey" --json
  [ "$(jq -r '.outcome + " " + (.counts.entries | tostring)' <<<"$out")" = "intact 3" ] ||
    fail "$p verify json: '$out'"
  check_exit "$p verify logbook" 0 "$kxlog" verify --logbook "$name" --key "$vkey"
  expect_in "$p verify logbook" "OK: 3 entries"
  check_exit "$p verify no key" 0 "$kxlog" verify
  expect_in "$p verify no key" "CONSISTENT ONLY"
  expect_in "$p verify no key" "no seal was checked"
  check_exit "$p verify wrong key" 1 "$kxlog" verify --key "$wrong"
  expect_in "$p verify wrong key" "cannot verify with this key"
  grep -qi broken <<<"$out" && fail "$p a wrong key was called broken: '$out'"
  chmod 644 "$vkey"
  check_exit "$p verify readable key" 2 "$kxlog" verify --key "$vkey"
  expect_in "$p verify readable key" "group or others"
  chmod 600 "$vkey"
  check_exit "$p verify no such logbook" 2 "$kxlog" verify --logbook NoSuchBook --key "$vkey"
  if [ "$p" = pg ]; then
    pg "UPDATE \"Logbook#$name\" SET \"Text\" = 'x' WHERE \"ID\" = 2" >/dev/null
  else
    sqlite3 "$sealed/Data/Logs/$name.KXL" "UPDATE Logbook SET Text='x' WHERE ID=2"
  fi
  check_exit "$p verify changed" 1 "$kxlog" verify --key "$vkey"
  expect_in "$p verify changed" "BROKEN: logbook $name, entry 2: changed"
  check_exit "$p verify changed json" 1 "$kxlog" verify --key "$vkey" --json
  [ "$(jq -r '[.outcome, .break.kind, .break.logbook, .break.entryId] | map(tostring) | join(",")' <<<"$out")" = "broken,changed,$name,2" ] ||
    fail "$p verify changed json: '$out'"
  # Without the key a changed text passes: the report says the keys were not checked.
  check_exit "$p verify changed no key" 0 "$kxlog" verify
  expect_in "$p verify changed no key" "no seal was checked"
}
sealed_checks file

# Processes take turns on a project's chain: kxlog runs that log at once
# (each loads its own server) all store their entries, and the chain
# verifies; a run waits while another process holds the chain's turn.
KX_REGISTRY=$dir/turns.reg
turns=$dir/turns
check "turns init" 0 "$kxlog" init --dir "$turns" --name Turns --verification-key "$turns/verification.key"
check "turns category" 0 "$kxlog" catalog add-category Alarm
check "turns event" 0 "$kxlog" catalog add-event Alarm High
flock -o "$turns/seal.key.lock" sleep 1 >/dev/null 2>&1 &
holder=$!
for _ in $(seq 100); do flock -n "$turns/seal.key.lock" true || break; sleep 0.1; done
check "log waits for the turn" 0 "$kxlog" log Alarm High "after the wait"
wait "$holder" 2>/dev/null
pids=()
for w in 1 2 3 4; do
  ( for i in 1 2 3; do "$kxlog" log Alarm High "writer $w entry $i" >/dev/null 2>&1 || exit 1; done ) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a writer taking turns failed"; done
check_exit "turns verify" 0 "$kxlog" verify --key "$turns/verification.key"
expect_in "turns verify" "OK: 13 entries"
# A witness kept off the machine: each intact verify moves it on to the
# head it verified; a chain cut behind it fails, and the witness stays.
KX_REGISTRY=$dir/witness.reg
wproject=$dir/witnessed
wfile=$dir/auditor/head.txt
mkdir -p "$dir/auditor"
check "witness init" 0 "$kxlog" init --dir "$wproject" --name Witnessed --verification-key "$wproject/verification.key"
check "witness category" 0 "$kxlog" catalog add-category Alarm
check "witness event" 0 "$kxlog" catalog add-event Alarm High
for i in 1 2; do check "witness log $i" 0 "$kxlog" log Alarm High "entry $i"; done
check_exit "witness begun" 0 "$kxlog" verify --key "$wproject/verification.key" --witness "$wfile"
expect_in "witness begun" "now holds this head"
grep -qE '^kxseal-head-v1 epoch=[0-9]+ records=[0-9]+ seal=[0-9a-f]{64}$' "$wfile" ||
  fail "the witness holds no head: $(cat "$wfile")"
check "witness log 3" 0 "$kxlog" log Alarm High "entry 3"
check_exit "witness extended" 0 "$kxlog" verify --key "$wproject/verification.key" --witness "$wfile"
expect_in "witness extended" "held against the witness (line 2)"
expect_in "witness extended" "reached"
check_exit "witness with a logbook" 2 "$kxlog" verify --key "$wproject/verification.key" --witness "$wfile" --logbook x
# A key file that is gone, or another project's, is named as such.
mv "$wproject/seal.key" "$wproject/seal.key.own"
check_exit "log without the key file" 1 "$kxlog" log Alarm High "no key"
expect_in "log without the key file" "the sealing key file $wproject/seal.key is gone"
# Without --verification-key the key is shown once and written nowhere.
KX_REGISTRY=$dir/fresh.reg check "fresh init" 0 "$kxlog" init --dir "$dir/fresh" --name Fresh
expect_in "fresh init" "shown this once and written nowhere"
[ "$(grep -c '^  kxseal-verification-key-v1 [0-9a-f]\{64\} [0-9a-f]\{8\}$' <<<"$out")" = 1 ] || fail "fresh init did not show the key"
[ -z "$(find "$dir/fresh" -name '*verification*')" ] || fail "fresh init wrote a verification key file"
cp "$dir/fresh/seal.key" "$wproject/seal.key"
check_exit "log with another project's key file" 1 "$kxlog" log Alarm High "foreign key"
expect_in "log with another project's key file" "does not belong to this project's seal chain"
mv -f "$wproject/seal.key.own" "$wproject/seal.key"
cp "$wfile" "$wfile.kept"
wbook=$("$kxlog" current | sed -n 2p)
# The newest entry and the stop seal after it, back to the run before.
sqlite3 "$wbook" "DELETE FROM Seals WHERE Position >= (SELECT Position FROM Seals WHERE EntryID = (SELECT MAX(ID) FROM Logbook)); DELETE FROM Logbook WHERE ID = (SELECT MAX(ID) FROM Logbook)"
rm -f "$wproject/seal.key.lock"
check_exit "witness after a cut" 1 "$kxlog" verify --key "$wproject/verification.key" --witness "$wfile"
expect_in "witness after a cut" "truncated"
cmp -s "$wfile" "$wfile.kept" || fail "a verify that failed moved the witness on"

# Sealing switched off and on again between runs: each process records it
# in the chain, and verify reports the stretch with its own exit code.
KX_REGISTRY=$dir/paused.reg
pproject=$dir/paused
check "paused init" 0 "$kxlog" init --dir "$pproject" --name Paused --verification-key "$pproject/verification.key"
check "paused category" 0 "$kxlog" catalog add-category Alarm
check "paused event" 0 "$kxlog" catalog add-event Alarm High
check "paused log sealed" 0 "$kxlog" log Alarm High "sealed"
check "paused seal off" 0 "$kxlog" config set log_server Seal 0
for i in 1 2; do check "paused log unsealed $i" 0 "$kxlog" log Alarm High "unsealed $i"; done
check "paused seal on" 0 "$kxlog" config set log_server Seal -1
check "paused log sealed again" 0 "$kxlog" log Alarm High "sealed again"
check_exit "verify a pause" 3 "$kxlog" verify --key "$pproject/verification.key"
expect_in "verify a pause" "PAUSED:"
expect_in "verify a pause" "by $(id -un) on "
expect_in "verify a pause" ": 2 entries stored unsealed"
check_exit "verify a pause json" 3 "$kxlog" verify --json
[ "$(jq -r '[.outcome, (.pauses | length), .pauses[0].unsealedEntries, (.pauses[0].on != null)] | map(tostring) | join(",")' <<<"$out")" = "paused,1,2,true" ] ||
  fail "verify a pause json: '$out'"

KX_REGISTRY=$dir/turns.reg
# The current logbook damaged by another hand: the next entry sets it aside
# and goes into a new file of its name, the chain goes on after it, and
# verify names the set-aside.
current=$("$kxlog" current | sed -n 2p)
dd if=/dev/urandom of="$current" bs=4096 count=2 conv=notrunc 2>/dev/null
check "log after the damage" 0 "$kxlog" log Alarm High "after the damage"
[ -e "${current%.KXL}xERROR.KXL" ] || fail "the damaged logbook was not set aside"
check_exit "verify after a set-aside" 0 "$kxlog" verify --key "$turns/verification.key"
expect_in "verify after a set-aside" "found damaged and set aside: $(basename "${current%.KXL}") as $(basename "${current%.KXL}")xERROR.KXL"
check_exit "verify after a set-aside json" 0 "$kxlog" verify --key "$turns/verification.key" --json
# Its header is garbage: nothing of it can be read back.
[ "$(jq -r '[.outcome, .setAside[0].file, .beginsAfterSetAside, .setAside[0].readable] | map(tostring) | join(",")' <<<"$out")" = "intact,$(basename "${current%.KXL}")xERROR.KXL,true,unreadable" ] ||
  fail "verify after a set-aside json: '$out'"

if [ -n "${KX_TEST_PG_SERVER:-}" ]; then
  # A project of its own with its own keys: the chain of the files above
  # ends in the files, where a server store does not look for it.
  KX_REGISTRY=$dir/sealedpg.reg
  sealed=$dir/sealedpg
  vkey=$sealed/verification.key
  check "sealed pg init" 0 "$kxlog" init --dir "$sealed" --name SealedPg --verification-key "$vkey"
  check "sealed pg category" 0 "$kxlog" catalog add-category Alarm
  check "sealed pg event" 0 "$kxlog" catalog add-event Alarm High
  pg_db="kxlog_sealed_$$_$RANDOM"
  check "sealed DataSystem" 0 "$kxlog" config set log_server DataSystem 1
  check "sealed DataServer" 0 "$kxlog" config set log_server DataServer "$pg_sock:$pg_port:$pg_db"
  sealed_checks pg
  psql -h "$pg_sock" -p "$pg_port" -d postgres -qc "DROP DATABASE \"$pg_db\"" >/dev/null || fail "cannot drop $pg_db"
  pg_db=""
fi

# The man pages and the completion come from the command line itself: a
# page for every command, naming each of its options, and the completion
# offers commands at each level, then their options.
mkdir -p "$dir/man"
check "man pages" 0 "$kxlog" man-pages "$dir/man"
commands=$("$kxlog" --help | sed -n '/^Subcommands:/,$p' | awk 'NR > 1 && NF { print $1 }')
[ "$(wc -l <<<"$commands")" -ge 15 ] || fail "kxlog --help lists too few commands: $commands"
for c in $commands; do
  [ -s "$dir/man/kxlog-$c.1" ] || fail "no man page for kxlog $c"
  grep -qxF ".BR kxlog\\-$(sed 's/-/\\-/g' <<<"$c") (1)" "$dir/man/kxlog.1" || fail "kxlog.1 does not name kxlog-$c"
done
for o in $("$kxlog" query --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
  grep -qF -- "$(sed 's/-/\\-/g' <<<"$o")" "$dir/man/kxlog-query.1" || fail "kxlog-query.1 lacks $o"
done
complete_words() {  # complete_words "WORDS BEFORE THE CURSOR" CURRENT
  bash -c 'source <("$1" completion bash) && COMP_WORDS=($2 "$3") &&
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _kxlog && echo "${COMPREPLY[*]}"' _ "$kxlog" "$1" "$2"
}
while IFS='|' read -r before current want; do
  got=$(complete_words "$before" "$current")
  [ "$got" = "$want" ] || fail "completion of '$before $current': '$got', not '$want'"
done <<'EOF_CASES'
kxlog|que|query
kxlog|--no-p|--no-pager
kxlog --local|no|notes
kxlog notes|l|list
kxlog notes list|--log|--logbook
kxlog catalog|add-e|add-event
kxlog query --logbook X|--rev|--reverse
kxlog completion|--he|--help
EOF_CASES

# On a terminal, long output goes through $PAGER (script gives the command a
# terminal); --no-pager, and output that is no terminal, print directly. A
# pager that quits early leaves the command's own exit code.
command -v script >/dev/null || fail "script (util-linux) is missing"
paged() { script -qec "$1" /dev/null | tr -d '\r'; }
direct=$(PAGER='sed s/^/paged:/' "$kxlog" query -n 2)
grep -q '^paged:' <<<"$direct" && fail "a pipe was paged: '$direct'"
out=$(paged "env PAGER='sed s/^/paged:/' TERM=xterm $kxlog query -n 2")
[ "$out" = "$(sed 's/^/paged:/' <<<"$direct")" ] || fail "query on a terminal not paged: '$out'"
out=$(paged "env PAGER='sed s/^/paged:/' TERM=xterm $kxlog --no-pager query -n 2")
[ "$out" = "$direct" ] || fail "--no-pager paged: '$out'"
out=$(paged "env PAGER='head -1' TERM=xterm $kxlog query; echo rc=\$?")
[ "$(tail -1 <<<"$out")" = rc=0 ] || fail "a pager that quits early: '$out'"

# A project whose directory cannot be written (an archived copy, a read-only
# mount): a query says which logbook it cannot open and why, never an empty
# answer. A file mode does not stop root, so root reads as nobody.
reader=()
[ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && reader=(setpriv --reuid=65534 --regid=65534 --clear-groups)
if [ "$(id -u)" != 0 ] || [ ${#reader[@]} -gt 0 ]; then
  ro=$dir/readonly
  mkdir -p "$ro"
  export KX_REGISTRY=$ro/registry.reg
  quiet() { "$@" >/dev/null 2>&1 || fail "setting up the read-only project: $*"; }
  quiet "$kxlog" register
  quiet "$kxlog" init --dir "$ro/Plant" --name Archived --no-seal
  quiet "$kxlog" catalog add-category Alarm
  quiet "$kxlog" catalog add-event Alarm High
  quiet "$kxlog" log Alarm High archived
  book=$("$kxlog" current | head -n 1)
  chmod -R a+rX "$ro"
  chmod -R a-w "$ro/Plant"
  # The reader's own runtime log; the tool and its modules it must read.
  chmod a+rx "$dir"
  check "query read-only project" 0 "${reader[@]}" env KX_RUNTIME_LOG=/dev/null "$kxlog" query --format csv
  expect_in "query read-only project" ",archived,"
  check "files of read-only project" 0 "${reader[@]}" env KX_RUNTIME_LOG=/dev/null "$kxlog" files
  expect_in "files of read-only project" "$book"
  check "notes of read-only project" 0 "${reader[@]}" env KX_RUNTIME_LOG=/dev/null "$kxlog" notes list --logbook "$book"
  # A write-ahead log left with entries the file does not hold yet: those
  # could be read only by making the log's index, which the directory
  # forbids, so the query says so rather than answer without them.
  chmod -R u+w "$ro/Plant"
  sqlite3 "$ro/Plant/Data/Logs/$book.KXL" ".dbconfig no_ckpt_on_close on" \
    "INSERT INTO Logbook (CatID, Event, Date) SELECT CatID, Event, Date FROM Logbook LIMIT 1" >/dev/null ||
    fail "cannot leave a write-ahead log"
  [ -s "$ro/Plant/Data/Logs/$book.KXL-wal" ] || fail "no write-ahead log left"
  rm -f "$ro/Plant/Data/Logs/$book.KXL-shm"
  chmod -R a-w "$ro/Plant"
  check_exit "query read-only project with a log left" 1 "${reader[@]}" env KX_RUNTIME_LOG=/dev/null "$kxlog" query --format csv
  expect_in "query read-only project with a log left" "cannot open logbook $book read-only: its write-ahead log holds entries not yet in the file, and the directory cannot be written to read them: $ro/Plant/Data/Logs/$book.KXL (copy the project to a writable place to read it)"
  chmod -R u+w "$ro/Plant"
  chmod go-rx "$dir"
fi

KX_REGISTRY=$dir/registry.reg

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
