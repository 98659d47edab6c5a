#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang, ASan+UBSan, their own build folder) and runs
# them: scripts/fuzz.sh [TARGET|all] [SECONDS] [JOBS]
#   TARGET   one of the targets in fuzz/CMakeLists.txt (default: all of them)
#   SECONDS  time per target (default 600)
#   JOBS     targets run at the same time (default 2)
# Each target starts from its seed corpus (fuzz/seeds.py) and keeps what it finds in
# build-fuzz/corpus/TARGET for the next run. A crash leaves its input in build-fuzz/crashes/
# and makes the script fail. The closing line of each target's log holds its figures.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

target="${1:-all}"
seconds="${2:-600}"
jobs="${3:-2}"
dir="${TEV_FUZZ_BUILD_DIR:-build-fuzz}"

configure=(-DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S fuzz -B "$dir" "${configure[@]}" >/dev/null

all=(lan_packet device_session channel mqtt http_answer product_codec ap_list ftc qr_text)
if [ "$target" = all ]; then
  targets=("${all[@]}")
else
  targets=("$target")
fi
build=()
for t in "${targets[@]}"; do build+=(--target "fuzz_$t"); done
cmake --build "$dir" -j "$jobs" "${build[@]}"

python3 fuzz/seeds.py "$dir/seeds"
mkdir -p "$dir/crashes" "$dir/logs"

# The targets only use socket pairs, but like every binary here they run in a namespace of
# their own when the runner is available.
runner=()
if [ "$(id -u)" -eq 0 ] && [ -x tests/support/netns-run ]; then runner=(tests/support/netns-run); fi

run_one() {
  local t="$1"
  local max_len=4096
  [ "$t" = product_codec ] && max_len=16384
  mkdir -p "$dir/corpus/$t"
  "${runner[@]}" "$dir/fuzz_$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$dir/crashes/$t-" "$dir/corpus/$t" "$dir/seeds/$t" \
    >"$dir/logs/$t.log" 2>&1
}

failed=()
running=0
pids=()
names=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${names[$i]}"); fi
done

for t in "${targets[@]}"; do
  log="$dir/logs/$t.log"
  runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
  cov="$(grep -oE '(DONE|#[0-9]+).*cov: [0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+' || echo 'cov: ?')"
  ft="$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 || echo 'ft: ?')"
  echo "fuzz $t: $runs runs, $cov, $ft"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED ${failed[*]} (inputs in $dir/crashes, logs in $dir/logs)"
  for t in "${failed[@]}"; do tail -n 40 "$dir/logs/$t.log"; done
  exit 1
fi
echo "fuzz: all ${#targets[@]} target(s) ran ${seconds}s without a finding"
