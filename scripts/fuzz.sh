#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
targets=(path_expansion_fuzz filename_template_fuzz date_pattern_fuzz batch_log_fuzz
         index_file_fuzz registry_file_fuzz value_change_block_fuzz kxlogd_request_fuzz
         kxlogd_http_fuzz)
# Through ccache where it is, as the test builds (scripts/setup.sh).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKX_WERROR=ON -DKX_FUZZ=ON -DKX_SANITIZE=ON \
  -DKX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON \
  ${launcher[@]+"${launcher[@]}"} >/dev/null
cmake --build build-fuzz -j2 --target "${targets[@]}"
export KX_REGISTRY=$PWD/build-fuzz/fuzz-registry.reg KX_RUNTIME_LOG=/dev/null
for t in "${targets[@]}"; do
  echo "fuzz: $t for ${seconds}s"
  mkdir -p "build-fuzz/corpus/$t"
  # Each target starts from the real inputs kept beside its source (read
  # only: what the fuzzer finds goes into the run's own corpus).
  seeds=$(find . -path ./build\* -prune -o -type d -path "*/fuzz_seeds/$t" -print | head -1)
  [ -n "$seeds" ] || { echo "fuzz: no seeds for $t"; exit 1; }
  "build-fuzz/bin/$t" -max_total_time="$seconds" -print_final_stats=0 "build-fuzz/corpus/$t" "$seeds" 2>&1 | tail -n 2
done
echo "fuzz: every target ran clean"
