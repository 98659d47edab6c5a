#!/usr/bin/env bash
# Installs what the build needs, builds with warnings as errors and runs every test,
# then builds and runs the suite once more under AddressSanitizer + UBSan.
# TEV_SKIP_ASAN=1 skips the sanitizer pass (for a quick local run).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

jobs="$(nproc)"
run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -DTEV_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600)
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [ "${TEV_SKIP_ASAN:-0}" != "1" ]; then
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTEV_SANITIZE=address -DTEV_BUILD_BENCH=OFF
fi
