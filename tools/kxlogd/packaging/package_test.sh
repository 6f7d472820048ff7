#!/usr/bin/env bash
# The Debian package's daemon as installed: its unit names the packaged
# program, its maintainer scripts parse, and the packaged tree, unpacked
# under a throwaway root, registers, creates a project and serves the
# viewer and the API from the installed places (no `www` setting).
# Usage: package_test.sh PACKAGE.deb
set -euo pipefail
deb=$1
root=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$root"; }
trap cleanup EXIT
fail() { echo "package: FAIL: $*" >&2; exit 1; }

dpkg-deb -x "$deb" "$root/tree"
dpkg-deb -e "$deb" "$root/control"
unit=$root/tree/usr/lib/systemd/system/kxlogd.service
[ -f "$unit" ] || fail "no systemd unit"
grep -qx 'ExecStart=/usr/bin/kxlogd --config /etc/kestrix/kxlogd.conf' "$unit" || fail "the unit's program: $(grep ExecStart "$unit")"
grep -qx 'User=kxlogd' "$unit" || fail "the unit does not run as kxlogd"
[ -x "$root/tree/usr/bin/kxlogd" ] || fail "no /usr/bin/kxlogd"
for s in postinst prerm postrm; do sh -n "$root/control/$s" || fail "$s does not parse"; done
dpkg-deb -f "$deb" Depends | grep -q adduser || fail "postinst needs adduser"
if command -v systemd-analyze >/dev/null && [ -d /run/systemd/system ]; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify"
fi

export KX_REGISTRY=$root/registry.reg XDG_DATA_HOME=$root/data KX_RUNTIME_LOG=$root/Kestrun.LOG KX_SQL_FILE=
bin=$root/tree/usr/bin
"$bin/kxlog" register >/dev/null
"$bin/kxlog" init --dir "$root/Plant" --name Plant >/dev/null
token=package-token-0123456789
printf 'port = 0\ntoken_ro = %s\n' "$token" > "$root/kxlogd.conf"
chmod 600 "$root/kxlogd.conf"
"$bin/kxlogd" --config "$root/kxlogd.conf" > "$root/port" 2> "$root/err" &
pid=$!
for _ in $(seq 100); do [ -s "$root/port" ] && break; sleep 0.1; done
port=$(head -1 "$root/port")
[ -n "$port" ] || fail "kxlogd did not start: $(cat "$root/err")"
curl -sf "http://127.0.0.1:$port/" | cmp -s - "$root/tree/usr/share/kestrix/kxlogd/www/index.html" ||
  fail "the installed viewer is not served"
curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$port/v1/logbooks" | jq -e '.logbooks' >/dev/null ||
  fail "the API does not answer"
echo "package: kxlogd as packaged starts, serves the viewer and the API"
