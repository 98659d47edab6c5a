#!/usr/bin/env bash
# Installs what the build needs, builds once with warnings as errors under AddressSanitizer
# and UBSan, runs every test, then runs each fuzz target briefly. The benchmarks are
# compiled in the same build (so they do not rot) but not run; the release build is for
# benchmarks and scripts/run.sh only.
# ccache is used when present; its cache is shared between clones (paths below the
# checkout are hashed relative to it).
# Ends with ctest's summary line; exits non-zero when anything failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
start=$SECONDS

bash scripts/setup.sh

jobs="$(nproc)"
dir="${TEV_TEST_BUILD_DIR:-build-asan}"
configure=(-DTEV_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DTEV_SANITIZE=address -DTEV_BUILD_BENCH=ON)
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "$dir" "${configure[@]}"
cmake --build "$dir" -j "$jobs"
built=$SECONDS

log="$dir/ctest-output.log"
set +e
(cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600) 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e

tested=$SECONDS

# Every parser of outside bytes under libFuzzer with ASan+UBSan, briefly (long runs are by
# hand: scripts/fuzz.sh TARGET SECONDS). Its own clang build of the parsers' sources only;
# two targets at a time, a few seconds each, so the step stays within about two minutes.
fuzz_seconds="${TEV_FUZZ_SECONDS:-6}"
[ "$fuzz_seconds" -gt 15 ] && fuzz_seconds=15
set +e
bash scripts/fuzz.sh all "$fuzz_seconds" 2
fuzz_rc=$?
set -e
[ "$fuzz_rc" -ne 0 ] && rc=1

echo "test.sh: setup and build $((built - start)) s, tests $((tested - built)) s, fuzz $((SECONDS - tested)) s"
# ctest's closing summary, last, where CI shows it.
grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || echo "ctest gave no summary (exit $rc)"
exit "$rc"
