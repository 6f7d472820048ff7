#!/usr/bin/env bash
# The web viewer in a real browser: a throwaway project and registry, then
# viewer_test/viewer_test.js starts kxlogd with `www` on the source tree's
# viewer, fills two logbooks and drives the page in Debian's headless Chromium
# through puppeteer-core (pinned in viewer_test/package-lock.json, installed
# under the build directory). Screenshots: BUILD_DIR/viewer-screenshots.
# Usage: viewer_test.sh KXLOGD KXLOG BUILD_DIR
set -u
kxlogd=$1
kxlog=$2
build=$3
here=$(cd "$(dirname "$0")" && pwd)
chromium=${KX_CHROMIUM:-/usr/bin/chromium}

missing=""
[ -x "$chromium" ] || missing="$missing chromium"
command -v node >/dev/null || missing="$missing node"
command -v npm >/dev/null || missing="$missing npm"
if [ -n "$missing" ]; then
  if [ "${CI:-}" = true ]; then echo "FAIL:$missing missing (scripts/setup.sh installs them)"; exit 1; fi
  echo "viewer:$missing missing; skipped"; exit 77
fi

# puppeteer-core as pinned, installed once per lock file.
modules=$build/viewer_test
if ! cmp -s "$here/viewer_test/package-lock.json" "$modules/package-lock.json" || [ ! -d "$modules/node_modules" ]; then
  rm -rf "$modules"
  mkdir -p "$modules"
  cp "$here/viewer_test/package.json" "$here/viewer_test/package-lock.json" "$modules/"
  (cd "$modules" && npm ci --no-audit --no-fund --loglevel=error) || { echo "FAIL: npm ci of puppeteer-core"; rm -rf "$modules"; exit 1; }
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export KX_REGISTRY=$dir/registry.reg XDG_DATA_HOME=$dir/data KX_RUNTIME_LOG=$dir/Kestrun.LOG KX_SQL_FILE=
# The daemon and the browser share one clock and zone: the server's local times
# are the page's.
export TZ=UTC
quiet() { "$@" >"$dir/cmd.out" 2>&1 || { echo "FAIL: $* : $(cat "$dir/cmd.out")"; exit 1; }; }
quiet "$kxlog" register
quiet "$kxlog" init --no-seal
quiet "$kxlog" catalog add-category Alarm --id 1001
quiet "$kxlog" catalog add-event Alarm High --id 1001
quiet "$kxlog" catalog add-event Alarm Low --id 1002
quiet "$kxlog" catalog add-category Operator --id 1002
quiet "$kxlog" catalog add-event Operator Login --id 1001
quiet "$kxlog" config set log_server PageEvent 5

shots=$build/viewer-screenshots
mkdir -p "$shots"
rm -f "$shots"/*.png
NODE_PATH=$modules/node_modules node "$here/viewer_test/viewer_test.js" \
  --kxlogd "$kxlogd" --www "$here/www" --work "$dir" --shots "$shots" --chromium "$chromium"
