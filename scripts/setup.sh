#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the application need.
# Idempotent: packages already present are not touched, so a warm machine pays nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git ccache
  clang libclang-rt-dev
  libssl-dev openssl
  libcjson-dev nlohmann-json3-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6 qt6-qpa-plugins libgl-dev
  libzbar-dev qrencode libqrencode-dev
  libxml2-dev
  libasound2-dev
  libavahi-client-dev avahi-daemon dbus
  mosquitto mosquitto-clients
  fonts-wqy-microhei
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 iproute2 util-linux procps
)

# One query for all of them: a start of the demo pays a fraction of a second, not one per package.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null |
             awk '$2 == "install" && $4 == "installed" {print $1}' || true)"
missing=()
for p in "${PACKAGES[@]}"; do
  grep -qxF "$p" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The mDNS daemon is only for tests, which start it privately inside their own namespace
# and on a private bus; one that the package just installed and started must not answer
# on the machine's real network. A daemon the machine already ran is left alone.
if printf '%s\n' "${missing[@]:-}" | grep -qx avahi-daemon && command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now avahi-daemon.socket avahi-daemon.service >/dev/null 2>&1 || true
fi

# The broker is started by the tests themselves, inside their own namespaces.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet mosquitto 2>/dev/null; then
  systemctl stop mosquitto || true
fi
exit 0
