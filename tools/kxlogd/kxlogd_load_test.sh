#!/usr/bin/env bash
# kxlogd under load: a throwaway SQLite project and registry, the daemon on a
# free loopback port, then kxlogd_load (16 writers, 4 readers) for
# KX_LOAD_SECONDS (default 60) and its check that every acknowledged entry
# is stored exactly once.
set -u
kxlogd=$1
kxlog=$2
load=$3
seconds=${KX_LOAD_SECONDS:-60}
dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export KX_REGISTRY=$dir/registry.reg XDG_DATA_HOME=$dir/data KX_RUNTIME_LOG=$dir/Kestrun.LOG KX_SQL_FILE=
quiet() { "$@" >"$dir/cmd.out" 2>&1 || { echo "FAIL: $* : $(cat "$dir/cmd.out")"; exit 1; }; }

quiet "$kxlog" register
quiet "$kxlog" init --no-seal
quiet "$kxlog" catalog add-category Alarm --id 1001
quiet "$kxlog" catalog add-event Alarm High --id 1001
quiet "$kxlog" config set log_server PageEvent 5   # logbooks started by name

token=load-token-0123456789abcdef
conf=$dir/kxlogd.conf
# The walk starts a logbook (POST /v1/logbooks): an admin token.
printf 'port = 0\ntoken_admin = %s\n' "$token" > "$conf"
chmod 600 "$conf"
"$kxlogd" --config "$conf" >"$dir/port" 2>"$dir/daemon.err" &
pid=$!
for _ in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
port=$(head -1 "$dir/port")
[ -n "$port" ] || { echo "FAIL: no port: $(cat "$dir/daemon.err")"; exit 1; }

"$load" "$port" "$token" "$seconds"
status=$?
kill "$pid"; wait "$pid"; pid=""
# Beside one line per request, what the daemon itself had to say.
grep '^kxlogd: ' "$dir/daemon.err" | grep -v -e '^kxlogd: \(GET\|POST\) /v1/\(entries\|entries/stream\|logbooks\) [0-9]*$' -e '^kxlogd: stopped$' -e '^kxlogd: no viewer files' | head -5
exit $status
