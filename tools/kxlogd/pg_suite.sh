# Sourced by the end-to-end scripts that run their checks once on the
# embedded store and once more on PostgreSQL. They define quiet, fail and
# $kxlog; pg_db, pg_sock and pg_port are theirs to drop the database at exit.
#
# pg_suite DBPREFIX COMMAND...: switches the project to a new database of
# the test server (KX_TEST_PG_SERVER) and runs COMMAND; without a server the
# checks are skipped, which CI does not accept.
pg_suite() {
  local prefix=$1
  shift
  if [ -n "${KX_TEST_PG_SERVER:-}" ]; then
    pg_sock=${KX_TEST_PG_SERVER%:*}
    pg_port=${KX_TEST_PG_SERVER##*:}
    unset PGHOST PGPORT PGDATABASE
    pg_db="${prefix}_$$_$RANDOM"
    quiet "$kxlog" config set log_server DataSystem 1
    quiet "$kxlog" config set log_server DataServer "$pg_sock:$pg_port:$pg_db"
    "$@"
  elif [ "${CI:-}" = true ]; then
    fail "KX_TEST_PG_SERVER is not set in CI: the PostgreSQL checks cannot run"
  else
    echo "$(basename "$0"): KX_TEST_PG_SERVER is not set; the PostgreSQL checks are skipped"
  fi
}
