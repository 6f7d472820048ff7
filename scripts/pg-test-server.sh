#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, in a fresh private directory,
# listening on its socket there only, run by the postgres account when started
# as root.
#   eval "$(scripts/pg-test-server.sh start)"   # prints the export line
#   scripts/pg-test-server.sh start --encoding=SQL_ASCII --locale=C
#                                               # further arguments go to initdb
#   scripts/pg-test-server.sh stop              # stops the one named by $KX_TEST_PG_SERVER
# The calling account gets a superuser role of its own name, so the tests
# connect with the operating system's authentication (no password anywhere).
# With KX_TEST_PG_PASSWORD set, the server also listens on TCP at [::1], on a
# port that is free there, and the role logs in over TCP with that password.
set -euo pipefail
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$bin" ] || { echo "pg-test-server: PostgreSQL is not installed" >&2; exit 1; }
me=$(id -un)
# The server listens on its private socket directory only, so the port just
# names the socket file there and cannot collide with another server. It is
# not libpq's default, so a test that loses the port cannot reach the server.
port=5433

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "${1:-}" in
  start)
    password=${KX_TEST_PG_PASSWORD:-}
    listen="''"
    auth=(-A peer)
    if [ -n "$password" ]; then
      port=$(python3 -c 'import socket
s = socket.socket(socket.AF_INET6)
s.bind(("::1", 0))
print(s.getsockname()[1])')
      listen="'::1'"
      auth=(--auth-local=peer --auth-host=scram-sha-256)
    fi
    dir=$(mktemp -d /tmp/kxpg.XXXXXX)
    chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres "$dir"
    as_owner "$bin/initdb" -D "$dir/data" "${auth[@]}" -U postgres "${@:2}" >/dev/null
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-k $dir -p $port -c listen_addresses=$listen -c fsync=off" start >/dev/null
    if [ "$me" != postgres ]; then
      as_owner "$bin/psql" -h "$dir" -p "$port" -U postgres -d postgres -q \
        -c "CREATE ROLE \"$me\" SUPERUSER LOGIN" >/dev/null
    fi
    if [ -n "$password" ]; then
      as_owner "$bin/psql" -h "$dir" -p "$port" -U postgres -d postgres -q \
        -c "ALTER ROLE \"$me\" PASSWORD '${password//\'/\'\'}'" >/dev/null
    fi
    echo "export KX_TEST_PG_SERVER='$dir:$port'"
    ;;
  stop)
    dir=${KX_TEST_PG_SERVER%:*}
    case "$dir" in
      /tmp/kxpg.*)
        as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
        rm -rf "$dir"
        ;;
    esac
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
