#!/usr/bin/env bash
# The README's tour as a reader types it: every "$ " line of its console
# blocks runs, in order, in one shell, in a scratch directory that looks
# like a checkout (docs/ and build/bin of this build), and what each prints
# must be what the README shows below it. In a shown line "..." stands for
# any text (a path, a key); everything else is compared as it stands.
#   readme_tour_test.sh README.md BINDIR
set -u
readme=$1
bindir=$(cd "$2" && pwd)
src=$(cd "$(dirname "$readme")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build"
ln -s "$src/docs" "$work/docs"
ln -s "$bindir" "$work/build/bin"

# The tour: from its heading to the next one. Commands and the lines shown
# after each go to files numbered in order; a block without commands shows
# what the main job prints and is not run.
awk -v dir="$work" '
  /^## / { tour = ($0 == "## A five-minute tour") ; next }
  !tour { next }
  /^```console$/ { block = 1; cur = 0; next }
  /^```/ { block = 0; next }
  !block { next }
  /^\$ / { cur = ++n; print substr($0, 3) > (dir "/cmd." n); printf "" > (dir "/want." n); next }
  cur > 0 { print > (dir "/want." cur) }
' "$readme"
n=$(ls "$work"/cmd.* 2>/dev/null | wc -l)
if [ "$n" -lt 10 ]; then echo "FAIL: the README tour has $n commands"; exit 1; fi

# One shell for all, so that what the tour exports holds for what follows;
# no registry, project or log of the machine's own is touched.
{
  echo 'cd "$1" || exit 1'
  echo 'export HOME=$1/home XDG_DATA_HOME=$1/home/.local/share KX_REGISTRY=$1/unused.reg KX_SQL_FILE='
  for i in $(seq "$n"); do
    echo "{ eval \"\$(cat cmd.$i)\"; } > out.$i 2>&1; echo \$? > rc.$i"
  done
} > "$work/tour.sh"
bash "$work/tour.sh" "$work"

failures=0
# The glob of a shown line: its own characters literal, "..." any text.
pattern() {
  local line=$1 out="" rest
  while [[ "$line" == *...* ]]; do
    rest=${line%%...*}
    out+=$(printf '%q' "$rest")'*'
    line=${line#*...}
  done
  out+=$(printf '%q' "$line")
  printf '%s' "$out"
}
for i in $(seq "$n"); do
  cmd=$(cat "$work/cmd.$i")
  mapfile -t want < <(sed 's/[[:space:]]*$//' "$work/want.$i")
  mapfile -t got < <(sed 's/[[:space:]]*$//' "$work/out.$i")
  ok=true
  [ "$(cat "$work/rc.$i")" = 0 ] || ok=false
  [ ${#want[@]} -eq ${#got[@]} ] || ok=false
  if $ok; then
    for k in "${!want[@]}"; do
      eval "[[ \"\${got[$k]}\" == $(pattern "${want[$k]}") ]]" || { ok=false; break; }
    done
  fi
  if ! $ok; then
    failures=$((failures + 1))
    echo "FAIL: \$ $cmd (exit $(cat "$work/rc.$i")) printed:"
    sed 's/^/  | /' "$work/out.$i"
    echo "  where the README shows:"
    sed 's/^/  | /' "$work/want.$i"
  fi
done
[ $failures = 0 ] && echo "README tour: $n commands, each printed what the README shows"
exit $((failures > 0))
