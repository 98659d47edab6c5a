#!/usr/bin/env bash
# Opens the purifier application on a simulated home. Installs what is needed, builds a
# release build (build-release/), then starts the home's services (cloud, MQTT broker,
# purifiers, weather service; tools/demo_home.py) and the application together inside one
# private network namespace (tests/support/netns-run), so nothing they send leaves the
# machine. Ctrl-C stops them all; the namespace ends with them.
#
#   scripts/run.sh [--reset] [--console] [--dir DEMO_FOLDER]
#
#   --reset    start from a fresh demo account (the home's cloud state and the app's data go)
#   --console  show the application's and the SDK's console lines here instead of in
#              DEMO_FOLDER/logs/app-console.log
#   --dir      the demo folder (default: demo-data/ in the checkout, or $TEV_DEMO_DIR)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

demo="${TEV_DEMO_DIR:-$root/demo-data}"
home_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reset|--console) home_args+=("$1") ;;
    --dir) demo="${2:?--dir needs a folder}"; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: run it as root (network namespaces): sudo -E scripts/run.sh" >&2
  exit 2
fi

bash scripts/setup.sh
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
mkdir -p build-release
log=build-release/run-build.log
echo "run.sh: building the application (build-release/; output in $log) ..."
if ! { [ -f build-release/CMakeCache.txt ] ||
       cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTEV_BUILD_BENCH=OFF "${launcher[@]}"; } >"$log" 2>&1 ||
   ! cmake --build build-release -j "${TEV_BUILD_JOBS:-3}" --target tev-app >>"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "run.sh: the build failed (all of it in $log)" >&2
  exit 1
fi

# The window: the namespace has its own network but sees this machine's files, so a local
# X server (socket under /tmp/.X11-unix) or a Wayland compositor (socket under
# $XDG_RUNTIME_DIR) is reachable from it; an X display over TCP (ssh -X) is not.
why=""
if [ -n "${WAYLAND_DISPLAY:-}" ] && [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/${WAYLAND_DISPLAY}" ]; then
  :
elif [ -n "${DISPLAY:-}" ]; then
  case "$DISPLAY" in
    :*|unix:*)
      n="${DISPLAY#*:}"; n="${n%%.*}"
      [ -S "/tmp/.X11-unix/X$n" ] || why="no X server socket /tmp/.X11-unix/X$n for DISPLAY=$DISPLAY"
      ;;
    *) why="DISPLAY=$DISPLAY is an X display over the network, which the namespace cannot reach" ;;
  esac
else
  why="no DISPLAY or WAYLAND_DISPLAY is set"
fi
if [ -n "$why" ]; then
  export QT_QPA_PLATFORM=offscreen
  export TEV_SCREENSHOT_DIR="$demo/screenshots"
  echo "run.sh: no window can be opened ($why)."
  echo "        For a window run it from a desktop session with a local X server (DISPLAY=:0 and"
  echo "        /tmp/.X11-unix/X0) or Wayland (WAYLAND_DISPLAY and XDG_RUNTIME_DIR), keeping them"
  echo "        under sudo: sudo -E scripts/run.sh. Until then the app runs off-screen and saves"
  echo "        its window to $TEV_SCREENSHOT_DIR/latest.png once a second when it changes."
fi

mkdir -p "$demo"
# The home and the app run in their namespace as a job of their own process group. A Ctrl-C
# here, or a SIGINT, SIGTERM or SIGHUP sent to this script alone, reaches that group as one
# SIGINT: the home stops everything in order and netns-run then removes what it set up (a
# signal that ended netns-run's shell first would leave its hosts file behind).
job=""
stopping=""
trap 'stopping=1; [ -z "$job" ] || kill -INT -- "-$job" 2>/dev/null || true' INT TERM HUP
set -m
tests/support/netns-run python3 tools/demo_home.py --dir "$demo" "${home_args[@]}" -- \
  "$root/build-release/app/tev-app" &
job=$!
set +m
[ -z "$stopping" ] || kill -INT -- "-$job" 2>/dev/null || true
rc=0
while :; do
  wait "$job" && rc=0 || rc=$?
  kill -0 "$job" 2>/dev/null || break
done
exit "$rc"
