#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the client need.
# Quick when everything is present; works as root without sudo.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  pkg-config
  ccache
  googletest
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libpixman-1-dev
  zlib1g-dev
  libssl-dev
  libpng-dev
  libjpeg-dev
  libgif-dev
  libfreetype-dev
  libexpat1-dev
  libsdl2-dev
  libopenal-dev
  libegl-dev
  libgles-dev
  libegl-mesa0
  libgl1-mesa-dri
  fonts-dejavu-core
  fonts-wqy-microhei
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
