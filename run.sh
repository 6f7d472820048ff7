#!/usr/bin/env bash
# The main job: one shift of a small plant, written into the logbook through
# the log server's published interfaces (by kxlog) and read back.
#   ./run.sh            on the embedded store (an SQLite file per logbook)
#   ./run.sh --server   on PostgreSQL: the server of $KX_DEMO_PG
#                       ("<host or socket dir>:<port>", the demo creates its
#                       own database there), else a throwaway one
# Set-up and build come first; everything the demo makes is under build/demo.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
server=false
case "${1:-}" in
  --server) server=true ;;
  "") ;;
  *) echo "usage: $0 [--server]" >&2; exit 2 ;;
esac
# Only what the demo needs is installed and built: no tests, no benchmarks
# (./test.sh builds those into the same directory).
if $server; then export KX_SETUP_PACKAGES=postgresql; fi
scripts/setup.sh --product build

demo=$root/build/demo
rm -rf "$demo"
mkdir -p "$demo"
export KX_REGISTRY=$demo/registry.reg
export KX_RUNTIME_LOG=$demo/Kestrun.LOG
export XDG_DATA_HOME=$demo/data
kxlog() { "$root/build/bin/kxlog" "$@"; }
say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
day=2026-12-11

say "A project \"Plant1\" with its own registry, and the log server registered in it"
# The verification key goes where an auditor would keep it (here beside the
# demo, which is no plant); init also shows it once.
mkdir -p "$demo/auditor"
kxlog init --dir "$demo/Plant1" --name Plant1 --verification-key "$demo/auditor/verification.key"
if $server; then
  if [ -n "${KX_DEMO_PG:-}" ]; then
    pg_server=$KX_DEMO_PG
  else
    eval "$(scripts/pg-test-server.sh start)"
    trap 'scripts/pg-test-server.sh stop' EXIT
    pg_server=$KX_TEST_PG_SERVER
    echo "(a throwaway PostgreSQL server in ${pg_server%:*})"
  fi
  database=kxdemo_$$
  say "The logbooks go to PostgreSQL: database \"$database\" on $pg_server"
  kxlog config set log_server DataSystem 1
  kxlog config set log_server DataServer "$pg_server:$database"
  trap 'psql -h "${pg_server%:*}" -p "${pg_server##*:}" -d postgres -qc "DROP DATABASE IF EXISTS \"$database\"" >/dev/null 2>&1 || true; [ -z "${KX_DEMO_PG:-}" ] && scripts/pg-test-server.sh stop' EXIT
fi
# One logbook per shift, started by name when the shift begins.
kxlog config set log_server PageEvent 5

say "What can be logged: categories and their events"
kxlog catalog add-category Operator --id 60   # 60: events 1 and 2 are log-on and log-off
kxlog catalog add-event Operator LogOn --id 1
kxlog catalog add-event Operator LogOff --id 2
kxlog catalog enable Operator
kxlog catalog add-category Alarm
kxlog catalog add-event Alarm High
kxlog catalog add-event Alarm Low
kxlog catalog add-category Setpoint
kxlog catalog add-event Setpoint Changed
kxlog catalog add-category Batch
kxlog catalog add-event Batch Started
kxlog catalog add-event Batch Finished
kxlog catalog list

say "Message texts in English (1033) and German (1031); entries name them by key"
kxlog text add TankHigh "Tank %1: level high" --id 5001
kxlog text add TankHigh "Tank %1: Füllstand hoch" --language 1031
kxlog text add TankLow "Tank %1: level low" --id 5002
kxlog text add TankLow "Tank %1: Füllstand niedrig" --language 1031
kxlog text add SetpointChanged "Setpoint of %1 changed from %2 to %3" --id 5003
kxlog text add SetpointChanged "Sollwert von %1 von %2 auf %3 geändert" --language 1031
kxlog text add BatchStarted "Batch %1 started: %2" --id 5004
kxlog text add BatchStarted "Charge %1 gestartet: %2" --language 1031
kxlog text add BatchFinished "Batch %1 finished" --id 5005
kxlog text add BatchFinished "Charge %1 beendet" --language 1031

say "Early shift: Anna logs on at the operator station hmi-1"
kxlog log --new-file "Early-$day" Operator LogOn "Anna logged on" \
  --user anna --machine hmi-1 --time "${day}T06:00:00"
kxlog log Alarm High '@TankHigh|$T3' --param1 T3 --param2 92 \
  --user anna --machine hmi-1 --time "${day}T06:12:00"
kxlog log Setpoint Changed '@SetpointChanged|$FIC-101|$40|$45' --param1 FIC-101 --param2 45 \
  --user anna --machine hmi-1 --time "${day}T06:30:00"
echo "The rest of the morning arrives as a batch (docs/examples/shift.csv):"
kxlog log --batch docs/examples/shift.csv --user anna --machine hmi-1
kxlog log Operator LogOff "Anna logged off" --user anna --machine hmi-1 --time "${day}T13:55:00"

say "Late shift: a new logbook; Ben logs on at hmi-2"
kxlog log --new-file "Late-$day" Operator LogOn "Ben logged on" \
  --user ben --machine hmi-2 --time "${day}T14:00:00"
kxlog log Alarm Low '@TankLow|$T2' --param1 T2 --param2 8 \
  --user ben --machine hmi-2 --time "${day}T14:20:00"
kxlog log Setpoint Changed '@SetpointChanged|$TIC-201|$90|$88' --param1 TIC-201 --param2 88 \
  --user ben --machine hmi-2 --time "${day}T14:25:00"
kxlog log Alarm High '@TankHigh|$T3' --param1 T3 --param2 95 \
  --user ben --machine hmi-2 --time "${day}T15:10:00"

say "Every alarm of the day, across both shift logbooks"
kxlog query --category Alarm --from "${day}T00:00:00" --to "${day}T23:59:59"
say "The same for the German-speaking maintenance team"
kxlog query --category Alarm --from "${day}T00:00:00" --to "${day}T23:59:59" --language 1031

say "Ben notes what he found on the early shift's first alarm (entry 2 of Early-$day)"
kxlog notes add 2 "Level sensor LT-3 checked: reading confirmed, drain valve V-31 opened" \
  --logbook "Early-$day" --user ben
kxlog notes list --logbook "Early-$day"
echo "Queries mark the entry that has a note:"
kxlog query --logbook "Early-$day" --category Alarm

say "The logbooks with the time range of their entries (* = the current one)"
kxlog files

say "Every entry and note is sealed: the chain over both logbooks verifies"
echo "(with the verification key that init showed once; keep it off the plant's machines)"
kxlog verify --key "$demo/auditor/verification.key"

# The logbook over HTTP: kxlogd for this project, left running.
if [ -f "$root/build/kxlogd-demo.pid" ]; then
  kill "$(cat "$root/build/kxlogd-demo.pid")" 2>/dev/null || true
  rm -f "$root/build/kxlogd-demo.pid"
fi
if $server && [ -z "${KX_DEMO_PG:-}" ]; then
  say "kxlogd is not started: the throwaway PostgreSQL server stops with the demo (set KX_DEMO_PG to keep one)"
else
  say "The logbook over HTTP and in the browser: kxlogd for this project"
  token=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
  conf=$demo/kxlogd.conf
  (umask 077; printf 'bind = 127.0.0.1\nport = 0\ntoken_rw = %s demo\nwww = %s\n' "$token" "$root/tools/kxlogd/www" > "$conf")
  nohup "$root/build/bin/kxlogd" --config "$conf" > "$demo/kxlogd.port" 2> "$demo/kxlogd.log" < /dev/null &
  echo $! > "$root/build/kxlogd-demo.pid"
  for _ in $(seq 100); do [ -s "$demo/kxlogd.port" ] && break; sleep 0.1; done
  port=$(head -1 "$demo/kxlogd.port" 2>/dev/null || true)
  if [ -z "$port" ]; then
    echo "kxlogd did not start: $(cat "$demo/kxlogd.log")" >&2
    exit 1
  fi
  echo "viewer:  http://127.0.0.1:$port/   (token: $token, also in $conf)"
  echo "API:     curl -s -H 'Authorization: Bearer $token' 'http://127.0.0.1:$port/v1/entries?category=Alarm&limit=3'"
  curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/entries?category=Alarm&limit=3" | jq -c '.entries[] | {time, logbook, eventName, text}'
  echo "stop:    kill \$(cat build/kxlogd-demo.pid)"
fi
echo
echo "Done. The demo's registry, project and logbooks are in $demo."
