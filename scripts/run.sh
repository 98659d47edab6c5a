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
args=("$@")
home_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reset|--console) home_args+=("$1") ;;
    --dir) demo="${2:?--dir needs a folder}"; shift ;;
    -h|--help) sed -n '2,/^[^#]/{/^#/!d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

# Network namespaces need root: from a user account it asks sudo for it, keeping the
# display's variables (DISPLAY, XAUTHORITY, WAYLAND_DISPLAY) for the window.
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    echo "run.sh: it needs root (network namespaces); asking sudo" >&2
    exec sudo -E "$0" ${args[@]+"${args[@]}"}
  fi
  echo "run.sh: run it as root (it makes network namespaces), e.g. su -p -c '$0${args[*]:+ ${args[*]}}'" >&2
  exit 2
fi

bash scripts/setup.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
mkdir -p build-release
log=build-release/run-build.log
: >"$log"
echo "run.sh: building the application (build-release/app/tev-app; all output in $log)"
# The first build takes minutes: a line every few seconds with make's percentage shows
# that it moves. The watcher ends with this script, however it ends.
built_from=$SECONDS
(
  set +e
  while sleep 5 && kill -0 $$ 2>/dev/null; do
    pct="$(grep -o '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tail -n 1 | tr -d '[] ' || true)"
    echo "run.sh: building ... ${pct:-configuring} ($((SECONDS - built_from)) s)"
  done
) &
watcher=$!
trap 'kill "$watcher" 2>/dev/null || true' EXIT
if ! { [ -f build-release/CMakeCache.txt ] ||
       cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DTEV_BUILD_BENCH=OFF "${launcher[@]}"; } >>"$log" 2>&1 ||
   ! cmake --build build-release -j "${TEV_BUILD_JOBS:-3}" --target tev-app >>"$log" 2>&1; then
  kill "$watcher" 2>/dev/null || true
  tail -n 40 "$log" >&2
  echo "run.sh: the build failed (all of it in $log)" >&2
  exit 1
fi
kill "$watcher" 2>/dev/null || true
echo "run.sh: built in $((SECONDS - built_from)) s"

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
  echo "        /tmp/.X11-unix/X0) or Wayland (WAYLAND_DISPLAY and XDG_RUNTIME_DIR); under sudo keep"
  echo "        them (sudo -E). Until then the app runs off-screen and saves its window to"
  echo "        $TEV_SCREENSHOT_DIR/latest.png once a second when it changes."
fi

mkdir -p "$demo"
# netns-run keeps its hosts file and scratch folder in a folder of this run, removed when
# this script ends, whatever became of the home.
run_tmp="$(mktemp -d "${TMPDIR:-/tmp}/tev-demo.XXXXXX")"
link=""
trap 'kill "$watcher" 2>/dev/null || true; [ -z "$link" ] || kill "$link" 2>/dev/null || true; rm -rf "$run_tmp"' EXIT

# The reset mails' links open in a browser here, outside the namespace: a forwarder on this
# machine's 127.0.0.1 (a free port) passes each connection through a Unix socket in the demo
# folder, which the home listens on inside. It ends with this script, however it ends (and
# with the death of this shell, should it be killed outright).
python3 tools/demo_link.py --socket "$demo/link.sock" --port-file "$run_tmp/link.port" </dev/null &
link=$!
for _ in $(seq 100); do
  [ ! -s "$run_tmp/link.port" ] && kill -0 "$link" 2>/dev/null || break
  sleep 0.1
done
if [ -s "$run_tmp/link.port" ]; then
  home_args+=(--link-port "$(cat "$run_tmp/link.port")")
else
  echo "run.sh: the reset mails' links will open only inside the demo's namespace (no forwarder started)" >&2
fi

# The home and the app run in their namespace as a job of their own process group. A Ctrl-C
# here, or a SIGINT, SIGTERM or SIGHUP sent to this script alone, reaches that group as one
# SIGINT: the home stops everything in order, each part within its deadline, and netns-run
# then removes what it set up. Should the home itself not end within stop_seconds, every
# process left in its namespace is killed by its id.
stop_seconds=40
job=""
stopping=""
stop_home() {
  stopping=1
  [ -z "$job" ] || kill -INT -- "-$job" 2>/dev/null || true
}
sweep() {
  local mine ns p
  echo "run.sh: the home did not stop within $stop_seconds s; killing what is left of it" >&2
  mine="$(readlink /proc/$$/ns/net)"
  ns="$(readlink "/proc/$job/ns/net" 2>/dev/null || true)"
  if [ -n "$ns" ] && [ "$ns" != "$mine" ]; then
    for p in /proc/[0-9]*; do
      if [ "$(readlink "$p/ns/net" 2>/dev/null || true)" = "$ns" ]; then
        kill -KILL "${p#/proc/}" 2>/dev/null || true
      fi
    done
  fi
  kill -KILL -- "-$job" 2>/dev/null || true
  rm -f "$demo/home.sock" "$demo/link.sock"
}
trap stop_home INT TERM HUP
set -m
TMPDIR="$run_tmp" tests/support/netns-run python3 tools/demo_home.py --dir "$demo" "${home_args[@]}" -- \
  "$root/build-release/app/tev-app" &
job=$!
set +m
[ -z "$stopping" ] || stop_home
rc=0
while [ -z "$stopping" ]; do
  wait "$job" && rc=0 || rc=$?
  kill -0 "$job" 2>/dev/null || exit "$rc"
done
end=$((SECONDS + stop_seconds))
while kill -0 "$job" 2>/dev/null && [ "$SECONDS" -lt "$end" ]; do sleep 0.5; done
if kill -0 "$job" 2>/dev/null; then sweep; fi
wait "$job" && rc=0 || rc=$?
exit "$rc"
