#!/usr/bin/env bash
# Builds and starts the system in its demo environment. Everything runs inside a private
# network namespace (tests/support/netns-run), so the product's real broadcast, multicast
# and cloud addresses never reach a real network.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"

data="${XDG_DATA_HOME:-$HOME/.local/share}/tev-purifier"
mkdir -p "$data"

if [ -x build/app/tev-app ]; then
  exec tests/support/netns-run build/app/tev-app --data-dir "$data" "$@"
fi

cache="$data/TevWifiSDK"
mkdir -p "$cache"
# The channel key goes to the daemon through a file only its user can read, never on its
# command line; a client of the same user reads it from there.
keyfile="$data/channel.key"
if [ ! -s "$keyfile" ]; then
  (umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$keyfile")
fi
chmod 600 "$keyfile"
echo "Starting the SDK daemon (cache: $cache, channel key in $keyfile). Stop it with Ctrl-C."
exec tests/support/netns-run build/tools/tev-daemon -fileCachePath "$cache" -channelKeyFile "$keyfile" "$@"
