#!/usr/bin/env bash
# Installs what building and testing Cargolane needs on Debian 12, when it is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  zlib1g-dev libssl-dev openssl libsqlite3-dev sqlite3 libasio-dev
  libpq-dev postgresql-15
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-svg-dev qt6-qpa-plugins xvfb xauth xdotool dbus-daemon
  tinyproxy
  chromium chromium-driver python3-selenium
  libcli11-dev nlohmann-json3-dev help2man systemd libsystemd-dev
  debhelper lintian appstream desktop-file-utils
)
if [[ "${CARGOLANE_FUZZ_TOOLS:-0}" == 1 ]]; then
  PACKAGES+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if (( ${#missing[@]} )); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
