#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the client need.
# Quick when everything is present; works as root without sudo.
set -euo pipefail

PACKAGES=(
  build-essential
  cmake
  ninja-build
  pkg-config
  ccache
  googletest
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libpixman-1-dev
  clang
  libclang-rt-dev
  zlib1g-dev
  libssl-dev
  libpng-dev
  libjpeg-dev
  libgif-dev
  libfreetype-dev
  libexpat1-dev
  libsdl2-dev
  libopenal-dev
  libswscale-dev
  libavutil-dev
  libavformat-dev
  libavcodec-dev
  libswresample-dev
  ffmpeg
  libegl-dev
  libgles-dev
  libegl-mesa0
  libgl1-mesa-dri
  fonts-dejavu-core
  fonts-wqy-microhei
  curl
  aria2
  python3
  nginx
  python3-pyftpdlib
  libsqlite3-dev
  chromium
  nodejs
  xvfb
  xauth
  xdotool
  strace
  iproute2
  libx11-6
  libx11-dev
  libxtst6
  libxdamage1
  mktorrent
  transmission-cli
  libminizip-dev
  zip
  unzip
  mpv
  lld
  libcurl4-openssl-dev
  python3-oauthlib
  nlohmann-json3-dev
  imagemagick
  x11-apps
  adwaita-icon-theme
  librsvg2-bin
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  updated=1
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Debian's nodejs comes without npm; other node builds bring their own.
if ! command -v npm >/dev/null 2>&1; then
  [ $updated -eq 1 ] || $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# Node packages of the browser test of the upload page (Playwright drives the system Chromium).
cd "$(dirname "$0")/.."
if [ ! -d http_service/tests/browser/node_modules/playwright-core ]; then
  echo "install-deps: installing the upload page test's node packages"
  npm ci --prefix http_service/tests/browser --no-audit --no-fund --loglevel=error
fi
