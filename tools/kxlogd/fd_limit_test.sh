#!/usr/bin/env bash
# kxlogd out of file descriptors: at a limit of 64 with 100 idle clients the
# daemon waits instead of spinning on its accept (under 5 % of a core), says
# so once, and answers again when the clients close. A sanitized build
# cannot take this check: the sanitizers' own checks need descriptors at
# that moment (CI runs it on the release build).
set -u
kxlogd=$1
kxlog=$2
if grep -qa -e __asan_init -e __ubsan_handle -e __tsan_init "$kxlogd"; then
  echo "kxlogd fd limit: a sanitized build; checked on the release build"; exit 77
fi
for tool in curl; do
  if ! command -v "$tool" >/dev/null; then
    if [ "${CI:-}" = true ]; then echo "FAIL: $tool is missing"; exit 1; fi
    echo "kxlogd fd limit: $tool is missing; skipped"; exit 77
  fi
done
dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export KX_REGISTRY=$dir/registry.reg XDG_DATA_HOME=$dir/data KX_RUNTIME_LOG=$dir/Kestrun.LOG KX_SQL_FILE=
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
"$kxlog" register >/dev/null && "$kxlog" init --no-seal >/dev/null || { echo "FAIL: no project"; exit 1; }
token=ro-token-0123456789abcdef
printf 'port = 0\ntoken_ro = %s\n' "$token" > "$dir/kxlogd.conf"
chmod 600 "$dir/kxlogd.conf"

( ulimit -n 64; exec "$kxlogd" --config "$dir/kxlogd.conf" ) >"$dir/port" 2>"$dir/daemon.err" &
pid=$!
for _ in $(seq 300); do [ -s "$dir/port" ] && break; sleep 0.1; done
port=$(head -1 "$dir/port")
[ -n "$port" ] || { echo "FAIL: no port: $(cat "$dir/daemon.err")"; exit 1; }
fds=()
for _ in $(seq 100); do exec {fd}<>"/dev/tcp/127.0.0.1/$port" && fds+=("$fd"); done
sleep 1
before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
sleep 3
after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
# 5 % of a core over 3 s is 15 ticks of 10 ms.
[ $((after - before)) -lt 15 ] || fail "the daemon used $((after - before)) ticks in 3 s with no descriptor left"
grep -q 'cannot accept' "$dir/daemon.err" || fail "not reported: $(tail -3 "$dir/daemon.err")"
[ "$(grep -c 'cannot accept' "$dir/daemon.err")" = 1 ] || fail "reported more than once"
for fd in "${fds[@]}"; do exec {fd}>&-; done
status=""
for _ in $(seq 50); do
  status=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/logbooks")
  [ "$status" = 200 ] && break
  sleep 0.2
done
[ "$status" = 200 ] || fail "no answer after the clients closed: $status"
kill "$pid"; wait "$pid"; pid=""
[ $failures = 0 ] && echo "kxlogd fd limit: all checks passed"
exit $((failures > 0))
