#!/bin/sh
# The log server's layer libraries, lowest first, link only downwards: no
# object of a layer may need a symbol that only a higher layer defines.
# An include that points upwards is caught before compiling
# (check_layers.cmake); this catches a call that got past it (a function
# declared by hand), which a static link would not always refuse: the
# higher layer's object may already be in the link for another reason.
#   check_layer_links.sh NM STAMP lib1.a lib2.a ...
set -eu
nm=$1 stamp=$2
shift 2
rank=0
for lib; do
  rank=$((rank + 1))
  "$nm" -A -g --format=posix "$lib" | awk -v rank="$rank" '
    # "lib.a[member.o]: symbol type [value size]"
    { sub(/:$/, "", $1); member = $1; sub(/^.*\//, "", member)
      if ($3 == "U") print "U", rank, member, $2
      else if ($3 ~ /^[TDBR]$/) print "D", rank, member, $2 }'
done | awk '
  $1 == "D" { if (!($4 in low) || $2 < low[$4]) { low[$4] = $2; where[$4] = $3 } next }
  { uses[++n] = $0 }
  END {
    bad = 0
    for (i = 1; i <= n; i++) {
      split(uses[i], u, " ")
      if ((u[4] in low) && low[u[4]] > u[2]) {
        print u[3] " needs " u[4] ", which only " where[u[4]] " defines, a layer above"
        bad = 1
      }
    }
    exit bad
  }' > "$stamp.failures" || {
  echo "the log server's layers link only downwards:" >&2
  if command -v c++filt >/dev/null; then c++filt < "$stamp.failures" >&2; else cat "$stamp.failures" >&2; fi
  rm -f "$stamp.failures"
  exit 1
}
rm -f "$stamp.failures"
touch "$stamp"
