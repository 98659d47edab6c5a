#!/usr/bin/env bash
# Starts an mDNS daemon for one test: a D-Bus system bus of its own on a socket in DIR and
# avahi-daemon on that bus, bound to en0 of the test's network namespace. Refuses to run
# outside a namespace made by netns-run, so it never answers on a real network.
#   private_avahi.sh start DIR   -> prints the bus address; pids in DIR
#   private_avahi.sh stop DIR    -> ends exactly the two processes it started
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ "${TEV_NETNS:-}" = "1" ] || { echo "private_avahi: only inside tests/support/netns-run" >&2; exit 2; }

case "$cmd" in
start)
  command -v avahi-daemon >/dev/null && command -v dbus-daemon >/dev/null || { echo "avahi-daemon or dbus-daemon missing" >&2; exit 3; }
  mkdir -p "$dir"
  cat > "$dir/bus.conf" <<EOC
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOC
  cat > "$dir/avahi.conf" <<EOC
[server]
host-name=tev-test-host
use-ipv4=yes
use-ipv6=no
allow-interfaces=en0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=no
publish-hinfo=no
[reflector]
enable-reflector=no
EOC
  dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid > "$dir/dbus.pid"
  for _ in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.05; done
  # The daemon keeps its pid file and socket here; a private tmpfs in this mount namespace.
  mkdir -p /run/avahi-daemon
  mount -t tmpfs tmpfs /run/avahi-daemon
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" avahi-daemon -f "$dir/avahi.conf" --no-drop-root --no-chroot --no-rlimits -D >/dev/null 2>&1
  for _ in $(seq 100); do [ -s /run/avahi-daemon/pid ] && break; sleep 0.05; done
  cp /run/avahi-daemon/pid "$dir/avahi.pid"
  echo "unix:path=$dir/bus"
  ;;
stop)
  [ -f "$dir/avahi.pid" ] && kill "$(cat "$dir/avahi.pid")" 2>/dev/null || true
  [ -f "$dir/dbus.pid" ] && kill "$(cat "$dir/dbus.pid")" 2>/dev/null || true
  umount /run/avahi-daemon 2>/dev/null || true
  ;;
esac
