#!/usr/bin/env bash
# kxlogd end to end: a throwaway project and registry, the daemon on a free
# loopback port, every endpoint driven with curl and read with jq; once on
# the embedded store and once on PostgreSQL (KX_TEST_PG_SERVER).
set -u
kxlogd=$1
kxlog=$2
for tool in curl jq; do
  if ! command -v "$tool" >/dev/null; then
    if [ "${CI:-}" = true ]; then echo "FAIL: $tool is missing"; exit 1; fi
    echo "kxlogd: $tool is missing; skipped"; exit 77
  fi
done
dir=$(mktemp -d)
pid=""
pg_db=""
cleanup() {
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
quiet "$kxlog" text add TankHigh "Tank %1: level high" --id 5001
quiet "$kxlog" text add TankHigh "Tank %1: Füllstand hoch" --language 1031
logdir=$("$kxlog" path)

rw=rw-token-0123456789abcdef
ro=ro-token-0123456789abcdef
an=an-token-0123456789abcdef
ad=ad-token-0123456789abcdef
wm=wm-token-0123456789abcdef
conf=$dir/kxlogd.conf

# The settings file: no token, or readable by others, and the daemon refuses to start.
printf 'port = 0\n' > "$conf"; chmod 600 "$conf"
"$kxlogd" --config "$conf" >/dev/null 2>&1 && fail "started without a token"
printf 'port = 0\ntoken_rw = %s\n' "$rw" > "$conf"; chmod 644 "$conf"
"$kxlogd" --config "$conf" >/dev/null 2>&1 && fail "started with a world-readable token file"
# The viewer's directory: two files, a link out of it and a dot file, none of which may be served.
mkdir -p "$dir/www"
printf '<!doctype html><title>v</title>\n' > "$dir/www/index.html"
printf 'console.log(1)\n' > "$dir/www/app.js"
ln -s "$dir/kxlogd.conf" "$dir/www/leak.js"
printf 'x' > "$dir/www/.hidden.js"
printf 'port = 0\ntoken_rw = %s operator7\ntoken_ro = %s\ntoken_annotate = %s auditor\ntoken_admin = %s chief\ntoken_write = %s anna machine=S7\nmax_body = 524288\nwww = %s\nmax_streams = 12\n' "$rw" "$ro" "$an" "$ad" "$wm" "$dir/www" > "$conf"
chmod 600 "$conf"

start() {
  "$kxlogd" --config "$conf" >"$dir/port" 2>"$dir/daemon.err" &
  pid=$!
  # A sanitizer build on a machine busy with a browser and the load tests
  # may take a while to open the project: up to two minutes.
  for _ in $(seq 1200); do [ -s "$dir/port" ] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  port=$(head -1 "$dir/port")
  if [ -z "$port" ]; then
    if kill -0 "$pid" 2>/dev/null; then
      # Where it waits, for the failure to be read without a rerun.
      local stacks=""
      command -v gdb >/dev/null && stacks=$(timeout 60 gdb -batch -p "$pid" -ex "thread apply all bt" 2>&1 | grep -E '^(Thread|#)' | head -150)
      fail "no port after two minutes, the daemon still running: $(cat "$dir/daemon.err")
$stacks"
    else
      wait "$pid"; fail "no port, the daemon exited with $?: $(cat "$dir/daemon.err")"
    fi
    exit 1
  fi
  base=http://127.0.0.1:$port
}
stop() {
  kill "$pid"; wait "$pid"; pid=""
  grep -qF -e "$rw" -e "$ro" -e "$an" -e "$ad" -e "$wm" "$dir/daemon.err" && fail "a token appears in the daemon's log"
}
# call TOKEN METHOD PATH [BODY] [extra curl args...]: body in $body, status in $status
call() {
  local token=$1 method=$2 path=$3 data=${4:-}
  shift 3; [ $# -gt 0 ] && shift
  local args=(-s -o "$dir/body" -w '%{http_code}' -X "$method")
  [ -n "$token" ] && args+=(-H "Authorization: Bearer $token")
  [ -n "$data" ] && args+=(-H 'Content-Type: application/json' --data-binary "$data")
  status=$(curl "${args[@]}" "$@" "$base$path")
  body=$(cat "$dir/body")
}
expect() {  # expect NAME STATUS [JQ-TEST]
  if [ "$status" != "$2" ]; then fail "$1: status $status, not $2: $body"; return; fi
  if [ -n "${3:-}" ] && [ "$(jq -r "$3" <<<"$body" 2>/dev/null)" != true ]; then fail "$1: $3 on $body"; fi
}

# stream OUT [curl args...]: a live tail into OUT in the background; its pid in $spid
stream() {
  local out=$1; shift
  curl -sN -H "Authorization: Bearer $ro" "$@" > "$out" 2>/dev/null &
  spid=$!
}
# The ids of the complete events in an SSE file (an event ends with a blank line).
event_ids() {
  awk '/^id: / { id = substr($0, 5) } /^$/ { if (id != "") print id; id = "" }' "$1"
}
# wait_events FILE N: until FILE holds N complete events (at most 10 s)
wait_events() {
  for _ in $(seq 100); do [ "$(event_ids "$1" | wc -l)" -ge "$2" ] && return 0; sleep 0.1; done
  return 1
}

# The live tail: entries written after it opened, in order, through the
# filters; a stream that resumes with Last-Event-ID misses nothing and
# repeats nothing, also when it is cut 100 times while entries arrive.
tail_checks() {
  local L=$1
  stream "$dir/s1" "$base/v1/entries/stream?category=Alarm&event=High"
  local s1=$spid
  sleep 0.5
  call "$rw" POST /v1/entries '[{"category":"Alarm","event":"High","text":"t1"},{"category":"Alarm","event":"Low","text":"t2"},{"category":"Alarm","event":"High","text":"t3"}]'
  wait_events "$dir/s1" 2 || fail "$L tail: $(cat "$dir/s1")"
  grep '^data: ' "$dir/s1" | sed 's/^data: //' | jq -s -e 'map(.text) == ["t1","t3"] and all(.[]; .eventName == "High")' >/dev/null ||
    fail "$L tail rows: $(cat "$dir/s1")"
  grep -q '^retry: ' "$dir/s1" || fail "$L tail without retry"
  # Resume after the first: the second, then live.
  local first; first=$(event_ids "$dir/s1" | head -1)
  kill $s1; wait $s1 2>/dev/null
  stream "$dir/s2" -H "Last-Event-ID: $first" "$base/v1/entries/stream?category=Alarm&event=High"
  local s2=$spid
  wait_events "$dir/s2" 1 || fail "$L resume"
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"t4"}'
  wait_events "$dir/s2" 2 || fail "$L resume then live"
  [ "$(grep '^data: ' "$dir/s2" | sed 's/^data: //' | jq -r .text | tr '\n' ,)" = "t3,t4," ] || fail "$L resume rows: $(cat "$dir/s2")"
  kill $s2; wait $s2 2>/dev/null
  # An entry dated in the future does not silence a stream resumed before it.
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"future","time":"2099-01-01T00:00:00"}'; expect "$L future entry" 201
  stream "$dir/s4" -H "Last-Event-ID: $first" "$base/v1/entries/stream?category=Alarm&event=High"
  local s4=$spid
  wait_events "$dir/s4" 3 || fail "$L resume before a future entry: $(cat "$dir/s4")"
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"t5"}'
  wait_events "$dir/s4" 4 || fail "$L live after a future entry: $(cat "$dir/s4")"
  [ "$(grep '^data: ' "$dir/s4" | sed 's/^data: //' | jq -r .text | tr '\n' ,)" = "t3,t4,future,t5," ] || fail "$L rows after a future entry: $(cat "$dir/s4")"
  kill $s4; wait $s4 2>/dev/null
  # Refusals.
  call "$ro" GET "/v1/entries/stream?limit=5"; expect "$L stream limit" 400 '.error.field == "limit"'
  call "" GET "/v1/entries/stream"; expect "$L stream token" 401
  call "$ro" GET "/v1/entries/stream" "" -H "Last-Event-ID: nonsense"; expect "$L stream last id" 400

  # 100 cuts while a writer posts.
  ( for i in $(seq 300); do
      st=$(curl -s -o "$dir/wbody" -w '%{http_code}' -H "Authorization: Bearer $rw" -d "{\"category\":\"Alarm\",\"event\":\"Low\",\"text\":\"c$i\"}" "$base/v1/entries")
      [ "$st" = 201 ] || echo "c$i: $st $(cat "$dir/wbody")" >> "$dir/writer-errors"
      sleep 0.02
    done ) &
  local writer=$!
  local last="$first" all=$dir/cut-ids
  : > "$all"
  # Start from the newest entry so far.
  last=$(event_ids "$dir/s2" | tail -1)
  for i in $(seq 100); do
    curl -sN --max-time 0.$((RANDOM % 3 + 1)) -H "Authorization: Bearer $ro" -H "Last-Event-ID: $last" \
      "$base/v1/entries/stream?category=Alarm&event=Low" > "$dir/cut" 2>/dev/null
    event_ids "$dir/cut" >> "$all"
    [ -s "$all" ] && last=$(tail -1 "$all")
  done
  wait $writer
  [ -s "$dir/writer-errors" ] && fail "$L writer: $(head -3 "$dir/writer-errors")"
  # And the rest, until the writer's last entry.
  stream "$dir/cut" -H "Last-Event-ID: $last" "$base/v1/entries/stream?category=Alarm&event=Low"
  local s3=$spid
  for _ in $(seq 100); do grep -q '"text":"c300"' "$dir/cut" && break; sleep 0.1; done
  kill $s3; wait $s3 2>/dev/null
  event_ids "$dir/cut" >> "$all"
  [ -z "$(sort "$all" | uniq -d)" ] || fail "$L cut streams repeated $(sort "$all" | uniq -d | wc -l) entries"
  call "$ro" GET "/v1/entries?category=Alarm&event=Low&text=c&cursor=$(event_ids "$dir/s2" | tail -1)&limit=10000"
  jq -r '.entries[] | select(.text | test("^c[0-9]+$")) | .cursor' <<<"$body" > "$dir/want-ids"
  if [ "$(grep -c . "$dir/want-ids")" != 300 ]; then
    fail "$L writer stored $(grep -c . "$dir/want-ids") of 300; missing: $(comm -23 <(seq 300 | sed 's/^/c/' | sort) <(jq -r '.entries[].text' <<<"$body" | sort) | head -5 | tr '\n' ' ') next: $(jq -r .next <<<"$body")"
  fi
  diff <(grep -xFf "$dir/want-ids" "$all") "$dir/want-ids" >/dev/null || fail "$L cut streams lost or reordered entries: $(diff <(grep -xFf "$dir/want-ids" "$all") "$dir/want-ids" | head -3)"

  # The cap on open streams; other requests still answer.
  local pids=()
  for i in $(seq 12); do stream "$dir/cap$i" "$base/v1/entries/stream"; pids+=($spid); done
  sleep 1
  call "$ro" GET "/v1/entries/stream"; expect "$L stream cap" 503
  call "$ro" GET /v1/logbooks "" --max-time 2; expect "$L answers beside open streams" 200
  kill "${pids[@]}"; wait "${pids[@]}" 2>/dev/null
}

# kxlog beside the running daemon: a logbook it begins, an event it adds
# and an entry it back-dates are what the daemon works with and finds at its
# next request.
follow_checks() {
  local L=$1
  # --local: a server in kxlog's own process, which the daemon follows.
  quiet "$kxlog" log --local --new-file "F-$L" Alarm High "by kxlog"
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"by kxlogd"}'
  expect "$L post after kxlog --new-file" 201
  call "$ro" GET "/v1/entries?logbook=F-$L&limit=10"
  expect "$L both in the logbook kxlog began" 200 '[.entries[].text] | sort == ["by kxlog","by kxlogd"]'
  call "$ro" GET /v1/logbooks
  expect "$L the logbook kxlog began is current" 200 "any(.logbooks[]; .name == \"F-$L\" and .current)"
  # Without --local, kxlog goes through the daemon's owner-only socket.
  local sock; sock=$(find "$dir" -name '*_kxlogd.sock' -type s)
  [ -n "$sock" ] && [ "$(stat -c %a "$sock")" = 600 ] || fail "$L local socket: '$sock' $(stat -c %a "$sock" 2>&1)"
  local before; before=$(grep -c 'POST /v1/logbooks 201' "$dir/daemon.err")
  quiet "$kxlog" log --new-file "G-$L" Alarm High "through the daemon"
  [ "$(grep -c 'POST /v1/logbooks 201' "$dir/daemon.err")" = $((before + 1)) ] || fail "$L kxlog did not go through the daemon"
  call "$ro" GET "/v1/entries?logbook=G-$L&limit=10"
  expect "$L the entry kxlog sent through the daemon" 200 '[.entries[].text] == ["through the daemon"]'
  # As in-process: a logbook begun by a name that exists is gone on in.
  quiet "$kxlog" log --new-file "F-$L" Alarm High "F again"
  quiet "$kxlog" log --new-file "G-$L" Alarm High "G again"
  call "$ro" GET "/v1/entries?logbook=G-$L&limit=10"
  expect "$L a logbook begun again through the daemon" 200 '[.entries[].text] == ["through the daemon","G again"]'
  if [ "$L" = lite ]; then
    # Damage written over the current file while the daemon keeps it open:
    # the next entry sets it aside and lands in a new file of its name.
    dd if=/dev/urandom of="$logdir/G-$L.KXL" bs=4096 count=2 conv=notrunc 2>/dev/null
    call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"after the damage"}'
    expect "$L post after the damage" 201
    [ -e "$logdir/G-${L}xERROR.KXL" ] || fail "$L the damaged logbook was not set aside"
    call "$ro" GET "/v1/entries?logbook=G-$L&limit=10"
    expect "$L the entry after the damage" 200 '[.entries[].text] == ["after the damage"]'
  fi
  if [ "$(id -u)" = 0 ]; then
    # A daemon of another user serves only that user: kxlog runs its own server.
    chown nobody "$sock"
    before=$(grep -c 'POST /v1/entries' "$dir/daemon.err")
    quiet "$kxlog" log Alarm High "beside another user's daemon"
    [ "$(grep -c 'POST /v1/entries' "$dir/daemon.err")" = "$before" ] || fail "$L kxlog used another user's daemon"
    chown root "$sock"
  fi
  "$kxlog" log Alarm High x --user someone --machine m1 >"$dir/cmd.out" 2>&1 && fail "$L --user through the daemon"
  grep -q -- '--local' "$dir/cmd.out" || fail "$L --user through the daemon: $(cat "$dir/cmd.out")"
  # One daemon a project: a second one refuses to start.
  local second; second=$(timeout 20 "$kxlogd" --config "$conf" 2>&1 >/dev/null)
  grep -q 'another kxlogd serves this project' <<<"$second" || fail "$L a second daemon: $second"
  quiet "$kxlog" catalog add-event Alarm "Fresh-$L"
  call "$rw" POST /v1/entries "{\"category\":\"Alarm\",\"event\":\"Fresh-$L\",\"text\":\"fresh\"}"
  expect "$L post of an event kxlog added" 201
  quiet "$kxlog" log Alarm High "back-dated" --time 2019-06-01T00:00:00
  call "$ro" GET "/v1/entries?from=2019-05-31T00:00:00&to=2019-06-02T00:00:00"
  expect "$L an entry kxlog back-dated" 200 '[.entries[].text] == ["back-dated"]'
}

# Requests curl will not send: over a bare connection, the answer read until
# the daemon closes it (a framing error must close, so that the rest is not
# read as the next request).
raw() {  # raw NAME REQUEST-PRINTF-FORMAT [ARGS...]: the answer in $answer
  local name=$1; shift
  exec 3<>"/dev/tcp/127.0.0.1/$port" || { fail "$name: no connection"; return; }
  # shellcheck disable=SC2059
  printf "$@" >&3 2>/dev/null
  answer=$(timeout 10 cat <&3); local got=$?
  exec 3<&-
  [ $got = 124 ] && fail "$name: the connection stayed open: $answer"
}
raw_checks() {  # raw_checks LABEL
  local L=$1
  raw "$L transfer-encoding" 'POST /v1/entries HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nTransfer-Encoding: gzip\r\n\r\n{}GET /v1/logbooks HTTP/1.1\r\nHost: x\r\n\r\n' "$rw"
  [ "$(grep -c '^HTTP/1.1' <<<"$answer")" = 1 ] && grep -q '^HTTP/1.1 400' <<<"$answer" || fail "$L transfer-encoding: $answer"
  raw "$L no host" 'GET /v1/logbooks HTTP/1.1\r\nAuthorization: Bearer %s\r\n\r\n' "$rw"
  grep -q '^HTTP/1.1 400' <<<"$answer" && grep -q 'one Host' <<<"$answer" || fail "$L no host: $answer"
  # Two requests in one write: both answered, in order.
  raw "$L pipelined" 'GET /v1/logbooks HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n\r\nGET /v1/catalogue HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nConnection: close\r\n\r\n' "$ro" "$ro"
  [ "$(grep -o 'HTTP/1.1 200' <<<"$answer" | wc -l)" = 2 ] && grep -q '"categories"' <<<"$answer" || fail "$L pipelined: ${answer:0:300}"
  # A trailer past the header limit is refused before it is held whole.
  local big; big=$(head -c 20000 /dev/zero | tr '\0' a)
  raw "$L trailer" 'POST /v1/entries HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\nX-Pad: %s\r\n\r\n' "$rw" "$big"
  grep -q '^HTTP/1.1 431' <<<"$answer" || fail "$L trailer: ${answer:0:200}"
  # 100-continue is answered before the body is sent.
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'POST /v1/entries HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\nContent-Length: 45\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n' "$rw" >&3
  local first; IFS= read -r -t 10 first <&3
  [[ "$first" == "HTTP/1.1 100 Continue"* ]] || fail "$L 100-continue: '$first'"
  printf "%s" '{"category":"Nope","event":"High","text":"c"}' >&3
  answer=$(timeout 10 cat <&3)
  exec 3<&-
  grep -q '^HTTP/1.1 400' <<<"$answer" && grep -q 'no such category' <<<"$answer" || fail "$L after 100-continue: $answer"
  grep -q 'POST /v1/entries 431' "$dir/daemon.err" && grep -q 'POST /v1/entries 400' "$dir/daemon.err" ||
    fail "$L framing refusals are not logged: $(tail -5 "$dir/daemon.err")"
}

suite() {  # suite LABEL
  local L=$1
  start
  # Tokens and methods.
  call "" GET /v1/entries "" -D "$dir/headers"; expect "$L no token" 401 '.error.status == 401'
  grep -qi '^www-authenticate: Bearer realm="kxlogd"' "$dir/headers" || fail "$L 401 without WWW-Authenticate"
  call wrong-token-0123456789 GET /v1/entries "" -D "$dir/headers"; expect "$L wrong token" 401
  grep -qi '^www-authenticate: Bearer .*error="invalid_token"' "$dir/headers" || fail "$L wrong token without invalid_token"
  call "" GET /v1/logbooks "" -H "Authorization: bearer $ro"; expect "$L bearer in lower case" 200
  # Roles: each refusal names the role it needs.
  call "$ro" POST /v1/entries '{"category":"Alarm","event":"High"}'; expect "$L read-only write" 403 '.error.needs == "write"'
  call "$an" POST /v1/entries '{"category":"Alarm","event":"High"}'; expect "$L annotate write" 403 '.error.needs == "write"'
  call "$ro" POST /v1/logbooks '{"name":"X"}'; expect "$L read-only logbook" 403 '.error.needs == "admin"'
  call "$rw" POST /v1/logbooks '{"name":"X"}'; expect "$L write token logbook" 403 '.error.needs == "admin" and (.error.message | contains("role is write"))'
  call "$rw" PUT /v1/catalogue/Alarm '{"enabled":true}'; expect "$L write token switch" 403 '.error.needs == "admin"'
  call "$rw" DELETE /v1/entries "" -D "$dir/headers"; expect "$L delete" 405
  grep -qi '^allow: GET, HEAD, POST' "$dir/headers" || fail "$L 405 without Allow"
  # HEAD: the GET's headers and length, no body.
  curl -s -I -H "Authorization: Bearer $ro" "$base/v1/logbooks" > "$dir/headers"
  grep -q '^HTTP/1.1 200' "$dir/headers" && grep -qi '^content-length: [1-9]' "$dir/headers" || fail "$L HEAD: $(cat "$dir/headers")"
  raw_checks "$L"
  call "$rw" GET /v1/nothing; expect "$L unknown path" 404
  # The viewer's files need no token; nothing beside them is served.
  call "" GET / "" -D "$dir/headers"
  [ "$status" = 200 ] && [ "$body" = '<!doctype html><title>v</title>' ] || fail "$L viewer page: $status $body"
  grep -qi "^content-security-policy: default-src 'self'" "$dir/headers" || fail "$L viewer page without its policy"
  grep -qi '^content-type: text/html' "$dir/headers" || fail "$L viewer page type"
  call "" GET /app.js; [ "$status" = 200 ] || fail "$L viewer script: $status"
  for path in /leak.js /.hidden.js /../kxlogd.conf /%2e%2e/kxlogd.conf /www/app.js; do
    call "" GET "$path" "" --path-as-is; expect "$L viewer $path" 404
  done
  call "" POST / '{}'; expect "$L viewer post" 405
  # Bad input names its field.
  call "$rw" POST /v1/entries '{"category":"Nope","event":"High"}'; expect "$L unknown category" 400 '.error.field == "category"'
  call "$rw" POST /v1/entries '[{"category":"Alarm","event":"High"},{"category":"Alarm","event":"Nope"}]'
  expect "$L unknown event in a batch" 400 '.error.field == "[1].event"'
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","time":"noon"}'; expect "$L bad time" 400 '.error.field == "time"'
  call "$rw" POST /v1/entries '{'; expect "$L bad json" 400
  call "$rw" GET '/v1/entries?limit=10001'; expect "$L limit" 400 '.error.field == "limit"'
  call "$rw" GET '/v1/entries?from=yesterday'; expect "$L from" 400 '.error.field == "from"'
  # Limits of the transport.
  printf '{"category":"Alarm","event":"High","text":"%s"}' "$(head -c 600000 /dev/zero | tr '\0' x)" > "$dir/big.json"
  call "$rw" POST /v1/entries "@$dir/big.json"
  expect "$L body too large" 413
  call "$rw" GET /v1/entries "" -H "X-Pad: $(head -c 9000 /dev/zero | tr '\0' y)"; expect "$L header too large" 431
  # Hostile logbook names: refused, nothing made outside the log directory.
  local long; long=$(head -c 300 /dev/zero | tr '\0' z)
  for name in '../x' '..' 'a/b' 'q\"uote' "it's" "$long"; do
    call "$ad" POST /v1/logbooks "$(jq -cn --arg n "$name" '{name:$n}')"; expect "$L logbook name ${name:0:20}" 400 '.error.field == "name"'
  done
  call "$rw" GET '/v1/entries?logbook=..%2Fx'; expect "$L query logbook ../x" 400 '.error.field == "logbook"'
  [ -z "$(find "$dir" "$logdir/.." -maxdepth 2 -name 'x*' 2>/dev/null)" ] || fail "$L: a hostile name made a file"

  # A logbook of our own, then 2,500 entries, three to a second.
  call "$ad" POST /v1/logbooks "{\"name\":\"A-$L\"}"; expect "$L new logbook" 201
  local batch
  batch=$(jq -cn '[range(2500) | {category:"Alarm", event:(if . % 2 == 0 then "High" else 1002 end),
      text:("row \(.), \"q\""), param1:"p", param2:., time:("2020-01-05T00:" + ((. / 3 | floor) as $s |
      "\($s / 60 | floor | tostring | if length < 2 then "0" + . else . end):\($s % 60 | tostring | if length < 2 then "0" + . else . end)"))}]')
  echo "$batch" > "$dir/batch.json"
  call "$rw" POST /v1/entries "@$dir/batch.json"; expect "$L batch" 201 '.stored == 2500'
  call "$ad" POST /v1/logbooks "{\"name\":\"A-$L\"}"; expect "$L existing logbook" 409
  call "$ad" POST /v1/logbooks "{\"name\":\"A-$L\",\"continue\":\"yes\"}"; expect "$L continue not a boolean" 400 '.error.field == "continue"'
  call "$ad" POST /v1/logbooks "{\"name\":\"A-$L\",\"continue\":true}"; expect "$L existing logbook continued" 200 '.continued == true'
  call "$ad" POST /v1/logbooks "{\"name\":\"A-$L\",\"continue\":false}"; expect "$L existing logbook, continue false" 409
  # An entry the store refuses is answered as not stored, never as written.
  local refuse="CREATE TRIGGER refuse BEFORE INSERT ON %s FOR EACH ROW WHEN (NEW.\"Param1\" = 'bad') %s"
  if [ "$L" = pg ]; then
    psql -h "$pg_sock" -p "$pg_port" -d "$pg_db" -qc "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS \$\$ BEGIN RAISE EXCEPTION 'refused'; END \$\$;
      $(printf "$refuse" "\"Logbook#A-$L\"" "EXECUTE FUNCTION refuse()")" >/dev/null || fail "$L trigger"
  else
    sqlite3 "$logdir/A-$L.KXL" "$(printf "$refuse" Logbook "BEGIN SELECT RAISE(ABORT, 'refused'); END")" || fail "$L trigger"
  fi
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","param1":"bad"}'
  expect "$L refused entry" 503 '.error.message == "Log: the entry was not stored"'
  call "$rw" POST /v1/entries '[{"category":"Alarm","event":"High","param1":"ok"},{"category":"Alarm","event":"High","param1":"bad"}]'
  expect "$L refused batch entry" 503 '(.error.message | startswith("Log: not every entry of the batch was stored"))'
  if [ "$L" = pg ]; then
    psql -h "$pg_sock" -p "$pg_port" -d "$pg_db" -qc "DROP TRIGGER refuse ON \"Logbook#A-$L\"; DELETE FROM \"Logbook#A-$L\" WHERE \"Param1\" = 'ok'" >/dev/null || fail "$L trigger"
  else
    sqlite3 "$logdir/A-$L.KXL" "DROP TRIGGER refuse; DELETE FROM Logbook WHERE Param1 = 'ok'" || fail "$L trigger"
  fi
  call "$ro" GET /v1/logbooks; expect "$L logbooks" 200 "any(.logbooks[]; .name == \"A-$L\" and .first == \"2020-01-05T00:00:00.000\" and .current)"
  call "$ro" GET /v1/seal/head; expect "$L no seal head in an unsealed project" 404
  call "$ro" GET /v1/catalogue
  expect "$L catalogue" 200 'any(.categories[]; .id == 1001 and .name == "Alarm" and .enabled and any(.events[]; .id == 1002 and .name == "Low"))'

  # The walk: pages of 100; a new logbook and new entries arrive on the way.
  local cursor="" page=0 keys=$dir/keys
  : > "$keys"
  while :; do
    call "$ro" GET "/v1/entries?from=2020-01-05T00:00:00&limit=100${cursor:+&cursor=$cursor}"
    [ "$status" = 200 ] || { fail "$L walk page $page: $status $body"; break; }
    local page_body=$body
    jq -r '.entries[] | "\(.logbook)/\(.id)"' <<<"$body" >> "$keys"
    page=$((page + 1))
    if [ $page = 8 ]; then
      first_cursor=$(jq -r '.entries[0].cursor' <<<"$body")
      first_id=$(jq -r '.entries[0].id' <<<"$body")
      call "$ad" POST /v1/logbooks "{\"name\":\"B-$L\"}"; expect "$L page-out" 201
      call "$rw" POST /v1/entries '[{"category":"Alarm","event":"Low","text":"late 1"},{"category":"Alarm","event":"Low","text":"late 2"}]'
      expect "$L arrivals" 201
    fi
    [ $page = 15 ] && { call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"late 3"}'; expect "$L arrival" 201; }
    cursor=$(jq -r '.next // empty' <<<"$page_body")
    [ -z "$cursor" ] && break
    [ $page -gt 60 ] && { fail "$L walk does not end"; break; }
  done
  [ "$(wc -l < "$keys")" = 2503 ] || fail "$L walk gave $(wc -l < "$keys") entries, not 2503"
  [ -z "$(sort "$keys" | uniq -d)" ] || fail "$L walk repeated entries"
  [ "$(grep -c "^B-$L/" "$keys")" = 3 ] || fail "$L walk: not the 3 entries of the new logbook"
  call "$ro" GET "/v1/entries?from=2020-01-05T00:00:00&limit=10000"
  [ "$(jq -r '.entries[] | "\(.logbook)/\(.id)"' <<<"$body")" = "$(cat "$keys")" ] || fail "$L walk differs from one page"
  [ "$(jq -r '.next' <<<"$body")" = null ] || fail "$L: next after the last page"
  # Past the end: an empty page, never the last entry again.
  local last; last=$(jq -r '.entries[-1].cursor' <<<"$body")
  call "$ro" GET "/v1/entries?cursor=$last"; expect "$L past the end" 200 '.entries == [] and .next == null'
  # An entry by its cursor, after its logbook was paged out.
  call "$ro" GET "/v1/entries/$first_cursor"; expect "$L by cursor" 200 ".id == $first_id and .logbook == \"A-$L\" and .cursor == \"$first_cursor\""
  call "$ro" GET "/v1/entries/AQAAAAAIduZAKgAAAExhdGUtMjAyNi0xMi0xMQ"; expect "$L no such entry" 404
  call "$ro" GET "/v1/entries/not-a-cursor"; expect "$L bad cursor" 404
  # Filters and a logbook list.
  call "$ro" GET "/v1/entries?logbook=A-$L&category=Alarm&event=Low&limit=10000"
  expect "$L filter" 200 '(.entries | length) == 1250 and all(.entries[]; .event == 1002 and .eventName == "Low")'
  call "$ro" GET "/v1/entries?logbook=A-$L,B-$L&to=2020-01-05T00:00:01.000&limit=10"
  expect "$L to" 200 '(.entries | length) == 6 and .entries[0].time == "2020-01-05T00:00:00.000" and .entries[0].text == "row 0, \"q\""'
  # Text filter and histogram: the same entries as a walk with the same filters.
  call "$ro" GET "/v1/entries?logbook=A-$L&text=ROW%2012&limit=10000"
  expect "$L text" 200 '(.entries | length) == 111 and all(.entries[]; .text | ascii_downcase | contains("row 12"))'
  call "$ro" GET "/v1/entries/histogram?logbook=A-$L&category=Alarm&event=Low&bucket=hour"
  expect "$L histogram" 200 '.bucket == "hour" and .total == 1250 and .buckets == [{"start":"2020-01-05T00:00:00.000","count":1250}]'
  call "$ro" GET "/v1/entries/histogram?from=2020-01-05T00:00:00&to=2020-01-05T00:00:01.500&bucket=day"
  expect "$L histogram of a range" 200 '.total == 6 and .buckets[0].start == "2020-01-05T00:00:00.000"'
  call "$ro" GET "/v1/entries/histogram?bucket=week"; expect "$L histogram bucket" 400 '.error.field == "bucket"'
  # Notes on a paged-out entry: by the token's user, kept with their versions.
  call "$ro" POST "/v1/entries/$first_cursor/notes" '{"text":"x"}'; expect "$L read-only note" 403
  call "$rw" POST "/v1/entries/$first_cursor/notes" '{"text":"checked <b>"}'; expect "$L add note" 201 '.id > 0'
  local note; note=$(jq -r .id <<<"$body")
  call "$rw" POST "/v1/entries/$first_cursor/notes" '{"text":"x","reason":"r"}'; expect "$L reason on add" 400 '.error.field == "reason"'
  call "$ro" GET "/v1/entries/$first_cursor/notes"
  expect "$L notes" 200 "[.notes[] | {id, user, text}] == [{\"id\":$note,\"user\":\"operator7\",\"text\":\"checked <b>\"}]"
  call "$ro" GET "/v1/entries/$first_cursor"; expect "$L has notes" 200 '.hasNotes'
  call "$rw" PUT "/v1/entries/$first_cursor/notes/$note" '{"text":"checked twice","reason":"typo"}'; expect "$L change note" 200
  call "$rw" PUT "/v1/entries/$first_cursor/notes/999" '{"text":"y"}'; expect "$L change no note" 404
  # A note is reached only through its own entry.
  call "$ro" GET "/v1/entries?logbook=A-$L&limit=2"
  local other; other=$(jq -r '.entries[1].cursor' <<<"$body")
  call "$rw" DELETE "/v1/entries/$other/notes/$note"; expect "$L remove through another entry" 404
  call "$rw" DELETE "/v1/entries/$first_cursor/notes/$note?reason=done"; expect "$L remove note" 200
  call "$ro" GET "/v1/entries/$first_cursor/notes"; expect "$L note gone" 200 '.notes == []'
  call "$ro" GET "/v1/entries/$first_cursor/notes/$note/history"
  expect "$L note history" 200 '[.versions[] | [.kind, .user, .reason, .old, .new]] == [["added","operator7","","","checked <b>"],["changed","operator7","typo","checked <b>","checked twice"],["removed","operator7","done","checked twice",""]]'
  call "$ro" GET "/v1/entries/AQAAAAAIduZAKgAAAExhdGUtMjAyNi0xMi0xMQ/notes"; expect "$L notes of no entry" 404
  # The catalogue switch acts on what the daemon stores.
  call "$ro" PUT /v1/catalogue/Alarm/events/Low '{"enabled":false}'; expect "$L read-only switch" 403
  call "$ad" PUT /v1/catalogue/Alarm/events/Low '{"enabled":false}'; expect "$L switch off" 200
  call "$ro" GET /v1/catalogue; expect "$L switched" 200 '.categories[] | select(.id == 1001) | (.events[] | select(.id == 1002) | .enabled | not) and .enabled'
  call "$rw" POST /v1/entries '[{"category":"Alarm","event":"Low"},{"category":"Alarm","event":"High"}]'; expect "$L dropped" 201 '.stored == 1 and .dropped == 1'
  call "$ad" PUT /v1/catalogue/Alarm/events/Low '{"enabled":true}'; expect "$L switch on" 200
  call "$ad" PUT /v1/catalogue/Nope '{"enabled":true}'; expect "$L switch unknown" 404
  call "$ad" PUT /v1/catalogue/Alarm '{"enabled":"yes"}'; expect "$L switch body" 400 '.error.field == "enabled"'
  # Who wrote an entry: the token's user; the machine the entry names, the
  # token's machine, else the client's address.
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"who 1","time":"2022-02-02T10:00:00"}'; expect "$L who 1" 201
  call "$rw" POST /v1/entries '[{"category":"Alarm","event":"High","text":"who 2","time":"2022-02-02T10:00:01","machine":"S9"},{"category":"Alarm","event":"High","text":"who 3","time":"2022-02-02T10:00:02"}]'
  expect "$L who 2, 3" 201
  call "$wm" POST /v1/entries '{"category":"Alarm","event":"High","text":"who 4","time":"2022-02-02T10:00:03"}'; expect "$L who 4" 201
  call "$wm" POST /v1/entries '{"category":"Alarm","event":"High","text":"no","machine":"S8"}'; expect "$L another machine" 403 '.error.field == "machine"'
  call "$an" POST /v1/entries/x/notes '{"text":"x"}'; expect "$L annotate token may annotate" 404
  call "$ro" GET "/v1/entries?from=2022-02-02T10:00:00&to=2022-02-02T10:00:03"
  expect "$L who" 200 '[.entries[] | [.text, .user, .machine]] == [["who 1","operator7","127.0.0.1"],["who 2","operator7","S9"],["who 3","operator7","127.0.0.1"],["who 4","anna","S7"]]'
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"a\u0000b"}'; expect "$L NUL in a text" 400 '.error.field == "text"'
  call "$rw" POST /v1/entries "{\"category\":\"Alarm\",\"event\":\"High\",\"param1\":\"$(printf 'p%.0s' $(seq 256))\"}"
  expect "$L long param1" 400 '.error.field == "param1" and (.error.message | contains("255"))'
  # A text by reference reads as the text server has it, in the language asked.
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"@TankHigh|$T3","time":"2021-03-01T10:00:00"}'
  expect "$L reference" 201
  call "$ro" GET "/v1/entries?from=2021-03-01T10:00:00&to=2021-03-01T10:00:00"
  expect "$L resolved" 200 '.entries[0].text == "Tank T3: level high" and (.entries[0].reference | startswith("$"))'
  call "$ro" GET "/v1/entries?from=2021-03-01T10:00:00&to=2021-03-01T10:00:00&language=1031&text=f%C3%BCllstand"
  expect "$L resolved in German" 200 '.entries[0].text == "Tank T3: Füllstand hoch"'
  tail_checks "$L"
  # CSV: the same rows as JSON, RFC 4180.
  call "$ro" GET "/v1/entries?from=2020-01-05T00:00:00&limit=50"
  local want
  want=$(jq -r '(["cursor","logbook","id","category","categoryName","event","eventName","user","machine","time","utc","text","param1","param2","hasNotes"] | join(",")),
    (.entries[] | [.cursor,.logbook,.id,.category,.categoryName,.event,.eventName,.user,.machine,.time,.utc,.text,.param1,.param2,.hasNotes]
     | map(tostring | if test("[,\"\r\n]") then "\"" + gsub("\""; "\"\"") + "\"" else . end) | join(","))' <<<"$body" | sed 's/$/\r/')
  call "$ro" GET "/v1/entries?from=2020-01-05T00:00:00&limit=50" "" -H 'Accept: text/csv'
  [ "$status" = 200 ] && [ "$body" = "$want" ] || fail "$L CSV differs from JSON: $(diff <(echo "$want") <(echo "$body") | head -5)"
  follow_checks "$L"
  stop
  [ -z "$(find "$dir" -name '*_kxlogd.sock')" ] || fail "$L the socket outlives the daemon"
  # A daemon killed leaves its socket: kxlog then runs the server itself,
  # and the next daemon takes the socket over.
  start
  kill -9 "$pid"; wait "$pid" 2>/dev/null; pid=""
  [ -n "$(find "$dir" -name '*_kxlogd.sock')" ] || fail "$L no socket left by a killed daemon"
  timeout 60 "$kxlog" log Alarm High "beside a dead socket" >"$dir/cmd.out" 2>&1 || fail "$L kxlog beside a dead socket: $(cat "$dir/cmd.out")"
  start
  quiet "$kxlog" log Alarm High "through the next daemon"
  grep -q 'POST /v1/entries 201' "$dir/daemon.err" || fail "$L the next daemon took no socket over: $(cat "$dir/daemon.err")"
  stop
}

# HTTPS with a certificate made here: the API, the live tail and kxlog
# --url over TLS; plain HTTP is served off loopback only when the settings
# say so, and a private key others may read is refused.
tls_checks() {
  if ! command -v openssl >/dev/null; then
    if [ "${CI:-}" = true ]; then fail "openssl is missing"; fi
    return
  fi
  local keep=$conf
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/tls.key" -out "$dir/tls.pem" -days 1 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1 || { fail "tls: no certificate"; return; }
  chmod 600 "$dir/tls.key"
  conf=$dir/tls.conf
  printf 'bind = 0.0.0.0\nport = 0\ntoken_rw = %s\ntoken_ro = %s\n' "$rw" "$ro" > "$conf"; chmod 600 "$conf"
  "$kxlogd" --config "$conf" >/dev/null 2>"$dir/cmd.out" && fail "tls: plain HTTP served off loopback"
  grep -q "needs tls_cert and tls_key" "$dir/cmd.out" || fail "tls: $(cat "$dir/cmd.out")"
  printf 'port = 0\ntoken_rw = %s\ntoken_ro = %s\ntls_cert = %s\ntls_key = %s\n' "$rw" "$ro" "$dir/tls.pem" "$dir/tls.key" > "$conf"
  chmod 644 "$dir/tls.key"
  "$kxlogd" --config "$conf" >/dev/null 2>"$dir/cmd.out" && fail "tls: a key others may read was taken"
  chmod 600 "$dir/tls.key"
  start
  base=https://localhost:$port
  call "$ro" GET /v1/logbooks "" --cacert "$dir/tls.pem"; expect "tls logbooks" 200 '.logbooks | type == "array"'
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/v1/logbooks")" = 000 ] || fail "tls: plain HTTP answered on the TLS port"
  stream "$dir/tls-stream" --cacert "$dir/tls.pem" "$base/v1/entries/stream"
  local s=$spid
  sleep 0.5
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"over tls"}' --cacert "$dir/tls.pem"; expect "tls post" 201
  wait_events "$dir/tls-stream" 1 && grep -q '"text":"over tls"' "$dir/tls-stream" || fail "tls stream: $(cat "$dir/tls-stream")"
  kill $s; wait $s 2>/dev/null
  KXLOGD_TOKEN=$ro KXLOGD_CA=$dir/tls.pem "$kxlog" --url "$base" files >"$dir/cmd.out" 2>&1 || fail "tls kxlog --url: $(cat "$dir/cmd.out")"
  stop
  conf=$keep
}

# A sealed project: the daemon serves the chain's head, which an auditor
# keeps as a witness; verify on the machine ends at that very head.
sealed_head() {
  local keep=$KX_REGISTRY
  export KX_REGISTRY=$dir/sealed.reg
  quiet "$kxlog" register
  quiet "$kxlog" init --dir "$dir/sealed" --name Sealed --verification-key "$dir/sealed/verification.key"
  quiet "$kxlog" catalog add-category Alarm --id 1001
  quiet "$kxlog" catalog add-event Alarm High --id 1001
  start
  call "$rw" POST /v1/entries '{"category":"Alarm","event":"High","text":"sealed"}'; expect "sealed entry" 201
  call "" GET /v1/seal/head; expect "seal head without a token" 401
  call "$ro" POST /v1/seal/head '{}'; expect "seal head posted" 405
  call "$ro" GET /v1/seal/head
  expect "seal head" 200 '(.line | test("^kxseal-head-v1 epoch=[0-9]+ records=[0-9]+ seal=[0-9a-f]{64}$")) and .records > 0 and (.logbook | length) > 0'
  local line; line=$(jq -r .line <<<"$body")
  printf '%s\n' "$line" > "$dir/witness"
  "$kxlog" verify --key "$dir/sealed/verification.key" --json > "$dir/verify.json" 2>&1 ||
    fail "verify beside the daemon: $(cat "$dir/verify.json")"
  [ "$(jq -r .head.line "$dir/verify.json")" = "$line" ] || fail "verify ends elsewhere than the served head: $(cat "$dir/verify.json") vs $line"
  "$kxlog" verify --key "$dir/sealed/verification.key" --witness "$dir/witness" >"$dir/cmd.out" 2>&1 ||
    fail "the served head as a witness: $(cat "$dir/cmd.out")"
  stop
  export KX_REGISTRY=$keep
}
sealed_head

suite lite
. "$(dirname "$0")/pg_suite.sh"
pg_suite kxlogd_http suite pg
tls_checks

[ $failures = 0 ] && echo "kxlogd: all checks passed"
exit $((failures > 0))
