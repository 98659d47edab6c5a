#!/usr/bin/env bash
# Builds the project under ThreadSanitizer (GCC's TSan, Debug) in build-tsan and runs every
# suite once there, each test binary inside tests/support/netns-run as ctest always does.
# A developer's check, not part of CI: it takes a long time (TSan slows the suites many
# times over). A test that TSan reports in fails (TSan's exit code 66), so the summary line
# says how many suites ran clean; the reports are in build-tsan/tsan-output.log.
#
#   scripts/tsan.sh                 build, then run every suite
#   scripts/tsan.sh -R 'app_|ui_'   only the ctest entries matching the expression
#
# Environment: TEV_TSAN_JOBS (build and ctest parallelism, default: the number of cores),
# TEV_TSAN_BUILD_DIR (default build-tsan).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

jobs="${TEV_TSAN_JOBS:-$(nproc)}"
dir="${TEV_TSAN_BUILD_DIR:-build-tsan}"
configure=(-DTEV_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DTEV_SANITIZE=thread -DTEV_BUILD_BENCH=OFF)
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  configure+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S . -B "$dir" "${configure[@]}"
cmake --build "$dir" -j "$jobs"

# halt_on_error=0: a test goes on after a report, so one run shows all of them;
# second_deadlock_stack: both stacks of a lock-order report. Qt's libraries are not built
# with TSan: the main queue's hand-off of our blocks is annotated in platform/dispatch, but
# Qt's own structures (its posted-event list and the events it allocates, its network and
# pool threads) are still reported as races between Qt's threads or inside Qt's event
# delivery; read the reports for frames of our code below Qt's.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}halt_on_error=0:second_deadlock_stack=1:history_size=4"

log="$dir/tsan-output.log"
set +e
(cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 3600 "$@") 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
set -e
reports=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
echo "tsan.sh: $reports ThreadSanitizer report(s); full output in $log"
grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || echo "ctest gave no summary (exit $rc)"
exit "$rc"
