#!/usr/bin/env bash
# One project, many processes: kxlogd and kxlog runs write the same project
# at once for KX_PROCESSES_SECONDS (default 20): posts through the daemon,
# single kxlog entries, back-dated ones, batches, and new logbooks begun by
# name, while readers query; then once more with a logbook every few seconds
# (page-outs by interval). kxlog goes through the daemon's socket or, with
# --local, runs a server of its own beside it: both are mixed. Then every store is read directly, and what
# the processes believe must agree with it exactly: every acknowledged entry
# is stored once, a time-filtered query across the logbooks (a fresh kxlog)
# and a cursor walk of GET /v1/entries find every stored entry once, and
# the range `kxlog files` gives of each logbook holds all of its entries.
# Once on the embedded store and once on PostgreSQL (KX_TEST_PG_SERVER).
set -u
kxlogd=$1
kxlog=$2
seconds=${KX_PROCESSES_SECONDS:-20}
for tool in curl jq sqlite3; do
  if ! command -v "$tool" >/dev/null; then
    if [ "${CI:-}" = true ]; then echo "FAIL: $tool is missing"; exit 1; fi
    echo "processes: $tool is missing; skipped"; exit 77
  fi
done
dir=$(mktemp -d)
pid=""
pg_db=""
cleanup() {
  jobs -p | xargs -r kill 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$pg_db" ] && psql -h "$pg_sock" -p "$pg_port" -d postgres -qc "DROP DATABASE IF EXISTS \"$pg_db\"" >/dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
export KX_REGISTRY=$dir/registry.reg XDG_DATA_HOME=$dir/data KX_RUNTIME_LOG=$dir/Kestrun.LOG KX_SQL_FILE=
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
quiet() { "$@" >"$dir/cmd.out" 2>&1 || { fail "$* : $(cat "$dir/cmd.out")"; }; }

quiet "$kxlog" register
quiet "$kxlog" init --no-seal
quiet "$kxlog" catalog add-category Alarm --id 1001
quiet "$kxlog" catalog add-event Alarm High --id 1001
quiet "$kxlog" catalog add-event Alarm Low --id 1002
quiet "$kxlog" config set log_server PageEvent 5
token=rw-token-0123456789abcdef
conf=$dir/kxlogd.conf
printf 'port = 0\ntoken_rw = %s\n' "$token" > "$conf"
chmod 600 "$conf"

# The texts of every entry each store holds, one a line, sorted.
direct_texts() {
  if [ -n "$pg_db" ]; then
    local t
    psql -h "$pg_sock" -p "$pg_port" -d "$pg_db" -Atqc \
      "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() AND table_name LIKE 'Logbook#%'" |
      while read -r t; do
        psql -h "$pg_sock" -p "$pg_port" -d "$pg_db" -Atqc "SELECT \"Text\" FROM \"$t\""
      done | sort
  else
    local f
    for f in "$logs"/*.KXL; do
      case $f in *xERROR*.KXL) continue ;; esac
      sqlite3 "$f" "SELECT Text FROM Logbook"
    done | sort
  fi
}
# outside NAME FIRST LAST: how many entries of one logbook lie outside the
# range (local times as kxlog prints them, to the millisecond, so a
# millisecond's play each side).
outside() {
  if [ -n "$pg_db" ]; then
    psql -h "$pg_sock" -p "$pg_port" -d "$pg_db" -Atqc "SELECT count(*) FROM \"Logbook#$1\" WHERE \"Date\" < timestamp '$2' - interval '1 ms' OR \"Date\" > timestamp '$3' + interval '1 ms'"
  else
    sqlite3 "$logs/$1.KXL" "SELECT count(*) FROM Logbook WHERE Date < julianday('$2') - 2415018.5 - 1.0 / 86400000 OR Date > julianday('$3') - 2415018.5 + 1.0 / 86400000"
  fi
}

# get PATH: the JSON answer of the daemon in $body
get() { body=$(curl -s -H "Authorization: Bearer $token" "http://127.0.0.1:$port$1"); }

run() {  # run LABEL [interval]
  local L=$1 interval=${2:-}
  rm -rf "$dir/acked" && mkdir -p "$dir/acked"
  if [ -n "$interval" ]; then
    quiet "$kxlog" config set log_server PageEvent 6
    quiet "$kxlog" config set log_server PageEventInterval 0.0:0:3
  else
    quiet "$kxlog" config set log_server PageEvent 5
  fi
  "$kxlogd" --config "$conf" >"$dir/port" 2>"$dir/daemon.err" &
  pid=$!
  for _ in $(seq 300); do [ -s "$dir/port" ] && break; sleep 0.1; done
  port=$(head -1 "$dir/port")
  [ -n "$port" ] || { fail "$L: no port: $(cat "$dir/daemon.err")"; return; }
  if [ -n "$interval" ]; then
    quiet "$kxlog" log Alarm High "start-$L"
  else
    quiet "$kxlog" log --new-file "Start-$L" Alarm High "start-$L"
  fi
  echo "start-$L" >> "$dir/acked/start"
  local end=$((SECONDS + ${interval:-$seconds}))
  # Posts through the daemon.
  (n=0; while [ $SECONDS -lt $end ]; do n=$((n + 1))
     s=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" \
           -H 'Content-Type: application/json' \
           --data-binary "{\"category\":\"Alarm\",\"event\":\"High\",\"text\":\"d-$L-$n\"}" \
           "http://127.0.0.1:$port/v1/entries")
     [ "$s" = 201 ] && echo "d-$L-$n" >> "$dir/acked/d"; done) &
  # Single entries of kxlog, now: every other one in a process of its own.
  (n=0; while [ $SECONDS -lt $end ]; do n=$((n + 1))
     where=(); [ $((n % 2)) = 0 ] && where=(--local)
     "$kxlog" log "${where[@]}" Alarm High "k-$L-$n" >/dev/null 2>&1 && echo "k-$L-$n" >> "$dir/acked/k"; done) &
  # Back-dated entries, all in 2019, in a process of their own.
  (n=0; while [ $SECONDS -lt $end ]; do n=$((n + 1))
     "$kxlog" log --local Alarm Low "b-$L-$n" --time "2019-0$((n % 9 + 1))-1$((n % 10))T0$((n % 10)):00:00" \
       >/dev/null 2>&1 && echo "b-$L-$n" >> "$dir/acked/b"; done) &
  # Batches of 50, and now and then a new logbook begun by name (not where
  # logbooks page by interval: a name is refused there).
  (n=0; while [ $SECONDS -lt $end ]; do n=$((n + 1))
     where=(); [ $((n % 4)) -lt 2 ] && where=(--local)
     if [ $((n % 3)) = 0 ] && [ -z "$interval" ]; then
       "$kxlog" log "${where[@]}" --new-file "P-$L-$n" Alarm High "p-$L-$n" >/dev/null 2>&1 && echo "p-$L-$n" >> "$dir/acked/p"
     else
       { echo "category,event,text"; for i in $(seq 50); do echo "Alarm,High,c-$L-$n-$i"; done; } > "$dir/batch.csv"
       "$kxlog" log "${where[@]}" --batch "$dir/batch.csv" >/dev/null 2>&1 && sed 1d "$dir/batch.csv" | cut -d, -f3 >> "$dir/acked/c"
     fi
     sleep 0.5; done) &
  # Readers: they must never fail.
  (n=0; while [ $SECONDS -lt $end ]; do n=$((n + 1))
     where=(); [ $((n % 2)) = 0 ] && where=(--local)
     "$kxlog" query "${where[@]}" --from 2019-01-01 --format json >/dev/null 2>"$dir/reader.err" || echo "kxlog query: $(cat "$dir/reader.err")" >> "$dir/reader.fail"
     curl -sf -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/entries?limit=50" ||
       echo "GET /v1/entries failed" >> "$dir/reader.fail"
   done) &
  wait $(jobs -p | grep -v "^$pid$")
  [ -s "$dir/reader.fail" ] && fail "$L readers: $(sort -u "$dir/reader.fail" | head -3)"

  direct_texts > "$dir/direct"
  cat "$dir"/acked/* | sort > "$dir/acked.all"
  local missing twice
  missing=$(comm -23 "$dir/acked.all" "$dir/direct" | wc -l)
  twice=$(uniq -d "$dir/direct" | wc -l)
  [ "$missing" = 0 ] || fail "$L: $missing acknowledged entries are not stored: $(comm -23 "$dir/acked.all" "$dir/direct" | head -3 | tr '\n' ' ')"
  [ "$twice" = 0 ] || fail "$L: $twice entries are stored twice"
  # Every kind of writer got entries in: how many depends on the machine's
  # load (a sanitizer build on a busy machine writes a few dozen in a short
  # run), so the count is only reported.
  local kind
  for kind in d k b c; do
    [ -s "$dir/acked/$kind" ] || fail "$L: no entry of the $kind writer was acknowledged"
  done

  # Time-filtered queries across every logbook: a fresh process and the
  # daemon (through its socket).
  local where
  for where in --local ""; do
    "$kxlog" query $where --from 1900-01-01 --to 2100-01-01 --format json > "$dir/q.json" 2>"$dir/q.err" || fail "$L query $where: $(cat "$dir/q.err")"
    jq -r .text "$dir/q.json" | sort > "$dir/q"
    cmp -s "$dir/q" "$dir/direct" || fail "$L: a query $where of every logbook differs from the stores: $(diff "$dir/direct" "$dir/q" | head -4 | tr '\n' ' ')"
    "$kxlog" query $where --from 2019-01-01 --to 2019-12-31T23:59:59 --format json > "$dir/q2019.json" 2>"$dir/q.err" || fail "$L query 2019: $(cat "$dir/q.err")"
    jq -r .text "$dir/q2019.json" | sort > "$dir/q2019"
    grep "^b-" "$dir/direct" > "$dir/direct2019"
    cmp -s "$dir/q2019" "$dir/direct2019" || fail "$L: the back-dated entries a query $where of 2019 finds differ from the stores: $(diff "$dir/direct2019" "$dir/q2019" | head -4 | tr '\n' ' ')"
  done

  # The daemon: a cursor walk of every entry from 1900 on.
  : > "$dir/walk"
  local path="/v1/entries?from=1900-01-01T00:00:00&limit=500" next
  for _ in $(seq 1000); do
    get "$path"
    jq -r '.entries[].text' <<<"$body" >> "$dir/walk" || { fail "$L walk: $body"; break; }
    next=$(jq -r '.next // empty' <<<"$body")
    [ -n "$next" ] || break
    path="/v1/entries?from=1900-01-01T00:00:00&limit=500&cursor=$next"
  done
  sort -o "$dir/walk" "$dir/walk"
  cmp -s "$dir/walk" "$dir/direct" || fail "$L: the cursor walk differs from the stores: $(diff "$dir/direct" "$dir/walk" | head -4 | tr '\n' ' ')"

  # Each logbook's range, as a fresh kxlog has it, holds all its entries.
  "$kxlog" files --local --json > "$dir/files.json" 2>"$dir/q.err" || fail "$L files: $(cat "$dir/q.err")"
  local name first last out
  while IFS=$'\t' read -r name first last; do
    out=$(outside "$name" "$first" "$last")
    [ "$out" = 0 ] || fail "$L: $out entries of $name lie outside its range $first..$last"
  done < <(jq -r '.[] | [.name, (.first // "1900-01-01T00:00:00"), (.last // "1900-01-01T00:00:00")] | @tsv' "$dir/files.json")
  kill "$pid"; wait "$pid"; pid=""
  echo "processes: $L: $(wc -l < "$dir/acked.all") acknowledged, $(wc -l < "$dir/direct") entries in $(jq length "$dir/files.json") logbooks"
}

logs=$("$kxlog" path)
both() {  # both LABEL: by name, then by interval
  run "$1"
  run "$1-interval" $(((seconds + 1) / 2))
}
both lite
. "$(dirname "$0")/pg_suite.sh"
pg_suite kx_processes both pg

[ $failures = 0 ] && echo "processes: all checks passed"
exit $((failures > 0))
