#!/usr/bin/env bash
# kxlog --url against a kxlogd on a loopback port: what is written through
# the daemon reads back the same through the daemon and through the local
# server (outputs diffed), and tokens, URLs and options the daemon cannot
# serve fail with a message and a non-zero exit.
set -u
kxlog=$1
kxlogd=$2
dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export KX_REGISTRY=$dir/registry.reg XDG_DATA_HOME=$dir/data KX_RUNTIME_LOG=$dir/Kestrun.LOG KX_SQL_FILE=
unset KXLOGD_TOKEN
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
quiet() { "$@" >"$dir/cmd.out" 2>&1 || fail "$* : $(cat "$dir/cmd.out")"; }
# run NAME WANT COMMAND...: WANT 0 or "fail"; stdout in $dir/out, stderr in $dir/err
run() {
  local name=$1 want=$2
  shift 2
  "$@" >"$dir/out" 2>"$dir/err"
  local got=$?
  if [ "$want" = 0 ] && [ $got != 0 ]; then fail "$name: exit $got: $(cat "$dir/err")"; fi
  if [ "$want" = fail ] && [ $got = 0 ]; then fail "$name: exit 0: $(cat "$dir/out")"; fi
}
says() {  # says NAME TEXT: stderr of the last run holds TEXT
  grep -qF -- "$2" "$dir/err" || fail "$1: no \"$2\" in: $(cat "$dir/err")"
}

quiet "$kxlog" register
quiet "$kxlog" init --no-seal
quiet "$kxlog" catalog add-category Alarm --id 1001
quiet "$kxlog" catalog add-event Alarm High --id 1001
quiet "$kxlog" catalog add-event Alarm Low --id 1002
quiet "$kxlog" catalog add-category Quiet --id 1002
quiet "$kxlog" catalog add-event Quiet Hum --id 1
quiet "$kxlog" catalog disable Quiet
quiet "$kxlog" config set log_server PageEvent 5
quiet "$kxlog" text add TankHigh "Tank %1: level high" --id 5001
quiet "$kxlog" text add TankHigh "Tank %1: Füllstand hoch" --language 1031

rw=rw-token-0123456789abcdef
ro=ro-token-0123456789abcdef
conf=$dir/kxlogd.conf
# kxlog log --new-file starts a logbook through the daemon: an admin token.
printf 'port = 0\ntoken_admin = %s\ntoken_ro = %s\n' "$rw" "$ro" > "$conf"
chmod 600 "$conf"
start() {
  "$kxlogd" --config "$conf" >"$dir/port" 2>"$dir/daemon.err" &
  pid=$!
  # The daemon starts the server first: allow for a loaded machine.
  for _ in $(seq 600); do
    [ -s "$dir/port" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.1
  done
  port=$(head -1 "$dir/port")
  [ -n "$port" ] || { fail "no port: $(cat "$dir/daemon.err")"; exit 1; }
  url=http://127.0.0.1:$port
}
stop() { kill "$pid"; wait "$pid"; pid=""; }
remote() { KXLOGD_TOKEN=$rw "$kxlog" --url "$url" "$@"; }

# 2,500 rows, three to a second, texts with commas, quotes and line breaks;
# more than a page of the remote query.
{
  echo 'category,event,time,text,param1,param2'
  for i in $(seq 0 2499); do
    s=$((i / 3))
    printf 'Alarm,%s,2020-01-05T%02d:%02d:%02d.%03d,"row %d, ""q""%s",p%d,%d\n' \
      "$([ $((i % 2)) = 0 ] && echo High || echo 1002)" $((s / 3600)) $((s / 60 % 60)) $((s % 60)) \
      $((i % 3 * 250)) "$i" "$([ $((i % 500)) = 7 ] && printf '\nsecond line')" $((i % 7)) "$i"
  done
  echo 'Quiet,Hum,2020-01-05T05:00:00,dropped,,'
} > "$dir/batch.csv"

start
# Writing through the daemon: the local command's messages.
run "remote log" 0 remote log --new-file R1 Alarm High "Tank 1 high" --param1 T1 --param2 91 --time 2020-01-05T00:00:00.500
printf 'entry written: category 1001 (Alarm), event 1001 (High)\ncurrent logbook: R1\n' | diff - "$dir/out" ||
  fail "remote log printed otherwise"
run "remote batch" 0 remote log --batch - --chunk 700 <"$dir/batch.csv"
[ "$(cat "$dir/out")" = "2500 entries written, 1 dropped by the server" ] || fail "remote batch printed $(cat "$dir/out")"
says "remote batch" "category 1002 is disabled (first on line 2507)"
run "remote dropped entry" 0 remote log Quiet Hum
says "remote dropped entry" "warning: category 1002 is disabled: the server drops the entry"
quiet remote log Alarm High '@TankHigh|$T3' --param1 T3 --time 2020-01-05T00:00:00.250
run "remote unknown name" fail remote log Alarm Nope
says "remote unknown name" 'no event named "Nope" in category 1001'

# Notes through the daemon: the entry by its ID, the note by its number.
run "notes add" 0 remote notes add 5 "first note" --logbook R1
[ "$(cat "$dir/out")" = 'note 1 added to entry 5 of logbook "R1"' ] || fail "notes add printed $(cat "$dir/out")"
run "notes add, current logbook" 0 remote notes add 2500 "second, \"quoted\""
[ "$(cat "$dir/out")" = 'note 2 added to entry 2500 of the current logbook' ] || fail "notes add printed $(cat "$dir/out")"
quiet remote notes add 9 "third"
run "notes change" 0 remote notes change 1 "first note, corrected" --reason "typo"
[ "$(cat "$dir/out")" = 'note 1 of the current logbook changed' ] || fail "notes change printed $(cat "$dir/out")"
quiet remote notes remove 3 --logbook R1 --reason "wrong entry"
run "notes add to no entry" fail remote notes add 99999 "x" --logbook R1
says "notes add to no entry" 'logbook "R1" cannot be opened or has no entry 99999'
run "notes change of no note" fail remote notes change 3 "x"
says "notes change of no note" "has no note 3"

# Every listing through the daemon, then through the local server.
listings=(
  "query"
  "query --format csv"
  "query --format json"
  "query --format json --language 1031 --to 2020-01-05T00:00:01"
  "query --logbook R1 --category Alarm --event Low --from 2020-01-05T00:01:00 --to 2020-01-05T00:02:00.250"
  "query --category 1001 --limit 1500 --format json"
  "files"
  "files --json"
  "notes list"
  "notes list --format json --from 2020-01-01T00:00:00"
  "notes list --entry 2500 --logbook R1 --format csv"
  "notes history 1"
  "notes history 1 --format json"
)
i=0
for l in "${listings[@]}"; do
  # shellcheck disable=SC2086
  run "remote $l" 0 remote $l
  cp "$dir/out" "$dir/remote.$i"
  i=$((i + 1))
done
stop
grep -qF -e "$rw" -e "$ro" "$dir/daemon.err" && fail "a token appears in the daemon's log"

i=0
for l in "${listings[@]}"; do
  # shellcheck disable=SC2086
  run "local $l" 0 "$kxlog" $l
  # Sizes of logbook files are the local server's to know: the API has none.
  case $l in
    "files") sed -E 's/ +[0-9]+$/  -/' "$dir/out" >"$dir/local.$i" ;;
    "files --json") sed -E 's/"size": [0-9]+/"size": null/' "$dir/out" >"$dir/local.$i" ;;
    *) cp "$dir/out" "$dir/local.$i" ;;
  esac
  diff "$dir/local.$i" "$dir/remote.$i" >"$dir/diff" || fail "kxlog $l differs with --url: $(head -5 "$dir/diff")"
  i=$((i + 1))
done
[ "$(grep -c . "$dir/remote.0")" -gt 2500 ] || fail "the remote query holds $(grep -c . "$dir/remote.0") lines"
grep -qF '"reference":"$5001|$T3","text":"Tank T3: Füllstand hoch"' "$dir/remote.3" ||
  fail "the remote query does not resolve a reference: $(grep T3 "$dir/remote.3")"
[ "$(wc -l <"$dir/remote.5")" = 1500 ] || fail "query --limit 1500 gave $(wc -l <"$dir/remote.5") entries"
grep -q '"reason":"typo"' "$dir/remote.12" || fail "the history shows no reason: $(cat "$dir/remote.12")"

# Written locally, read remotely: the same.
run "local log" 0 "$kxlog" log Alarm Low "local entry" --time 2020-01-06T00:00:00
[ "$(cat "$dir/out")" = 'entry written: category 1001 (Alarm), event 1002 (Low)' ] || fail "local log printed $(cat "$dir/out")"
run "local query" 0 "$kxlog" query --from 2020-01-05T23:00:00 --format json
cp "$dir/out" "$dir/local.json"
start
run "remote query after local log" 0 remote query --from 2020-01-05T23:00:00 --format json
diff "$dir/local.json" "$dir/out" >/dev/null || fail "an entry written locally reads otherwise remotely"
# Day words and spans go as the UTC moments they stand for here.
run "remote query with day words" 0 remote query --from yesterday --to tomorrow --format json
run "remote query with a bad word" fail remote query --from someday
says "remote query with a bad word" "--from someday is no local time"

# Tokens: none, a wrong one, a read-only one for writing.
run "no token" fail "$kxlog" --url "$url" query
says "no token" "KXLOGD_TOKEN"
run "wrong token" fail env KXLOGD_TOKEN=wrong-token-0123456789 "$kxlog" --url "$url" files
says "wrong token" "kxlogd answered 401: the token is not valid"
run "read-only token writing" fail env KXLOGD_TOKEN=$ro "$kxlog" --url "$url" log Alarm High "x"
says "read-only token writing" "kxlogd answered 403: this needs a token of role write (this token's role is read); give KXLOGD_TOKEN a token_write of the daemon's settings"
run "read-only token reading" 0 env KXLOGD_TOKEN=$ro "$kxlog" --url "$url" files
# Bad input named with its field.
# --grep goes to the daemon as its text filter; -n keeps the newest.
run "remote grep newest" 0 remote query --grep "ROW 12" -n 1 --format json
[ "$(grep -c . "$dir/out")" = 1 ] && [ "$(jq -r '.text | ascii_downcase | contains("row 12")' "$dir/out")" = true ] ||
  fail "remote grep newest: $(cat "$dir/out")"
# The daemon's text filter ignores the case of letters beyond ASCII, as the
# local --grep does; a batch through it is checked for UTF-8 the same way.
quiet remote log Alarm High "STÖRUNG Ölpumpe" --time 2020-01-05T00:00:00.750
run "remote grep umlauts" 0 remote query --grep "störung ölpumpe" --format json
[ "$(jq -r .text "$dir/out")" = "STÖRUNG Ölpumpe" ] || fail "remote grep umlauts: $(cat "$dir/out")"
printf 'category,event,text\nAlarm,High,St\xf6rung\n' >"$dir/latin1.csv"
run "remote batch not utf-8" fail remote log --batch "$dir/latin1.csv"
says "remote batch not utf-8" "line 2: byte 14 (0xF6) is no UTF-8; nothing written"
run "bad logbook" fail remote query --logbook "../x"
says "bad logbook" 'no logbook named "../x"'
# A logbook named in another letter case is the one the daemon lists.
run "logbook in another case" 0 remote query --logbook r1 --format json --limit 1
[ "$(jq -r .logbook "$dir/out")" = R1 ] || fail "logbook in another case: $(cat "$dir/out")"
# What the daemon cannot do is refused, not ignored.
for args in "query --sync" "log Alarm High x --user u --machine m" \
            "notes add 5 x --user u" "notes add 5 x --time -1h" "notes change 1 x --user u" \
            "catalog list" "path"; do
  # shellcheck disable=SC2086
  run "refused: $args" fail remote $args
  grep -q "url" "$dir/err" || fail "refused: $args: $(cat "$dir/err")"
done
stop

# Where no daemon is, or a URL that is none.
run "unreachable" fail env KXLOGD_TOKEN=$rw "$kxlog" --url "$url" query
says "unreachable" "cannot reach kxlogd at http://127.0.0.1:$port"
run "bad url" fail env KXLOGD_TOKEN=$rw "$kxlog" --url "ftp://127.0.0.1:$port" files
says "bad url" "the scheme must be http:// or https://"
run "bad url" fail env KXLOGD_TOKEN=$rw "$kxlog" --url "127.0.0.1:$port" files
says "bad url" "not a URL"
cat "$dir"/err "$dir"/out | grep -qF -e "$rw" -e "$ro" && fail "a token was printed"

# https: the certificate must name the host and come from a trusted
# authority. A TLS server that answers GET /v1/logbooks from a file stands
# in for a proxy in front of kxlogd.
if command -v openssl >/dev/null; then
  mkdir -p "$dir/tls/v1"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 1 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1
  printf '{"logbooks":[{"name":"T","current":true,"first":"2020-01-05T00:00:00.000","last":null}]}' \
    >"$dir/tls/v1/logbooks"
  (cd "$dir/tls" && exec openssl s_server -accept 0 -cert "$dir/cert.pem" -key "$dir/key.pem" -WWW \
    >"$dir/tls.out" 2>&1) &
  tls_pid=$!
  for _ in $(seq 100); do grep -q ACCEPT "$dir/tls.out" && break; sleep 0.1; done
  tls_port=$(sed -n 's/^ACCEPT .*:\([0-9]*\)$/\1/p' "$dir/tls.out")
  run "https" 0 env KXLOGD_TOKEN=$rw KXLOGD_CA=$dir/cert.pem "$kxlog" --url "https://localhost:$tls_port" files --json
  [ "$(tr -d ' \n' <"$dir/out")" = '[{"name":"T","current":true,"first":"2020-01-05T00:00:00.000","last":null,"first_date":43835.0,"last_date":0.0,"size":null}]' ] ||
    fail "https files printed $(cat "$dir/out")"
  run "https, untrusted" fail env KXLOGD_TOKEN=$rw "$kxlog" --url "https://localhost:$tls_port" files
  says "https, untrusted" "the TLS handshake failed"
  run "https, another name" fail env KXLOGD_TOKEN=$rw KXLOGD_CA=$dir/cert.pem "$kxlog" --url "https://127.0.0.1:$tls_port" files
  says "https, another name" "does the certificate name 127.0.0.1"
  kill "$tls_pid"; wait "$tls_pid" 2>/dev/null
elif [ "${CI:-}" = true ]; then
  fail "openssl is missing: the https checks cannot run"
fi

[ $failures = 0 ] && echo "kxlog --url: all checks passed"
exit $((failures > 0))
