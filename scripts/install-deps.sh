#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the client need: with "run",
# only what building and running the client needs (make run); otherwise that and what the tests,
# benchmarks and fuzzers need, with the upload page test's node packages. Quick and silent when
# everything is present; works as root without sudo.
set -euo pipefail

# What building and running the client needs (make run).
RUN_PACKAGES=(
  build-essential
  cmake
  ninja-build
  pkg-config
  ccache
  zlib1g-dev
  libssl-dev
  libpng-dev
  libjpeg-dev
  libgif-dev
  libfreetype-dev
  libexpat1-dev
  libsdl2-dev
  libx11-dev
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
  python3
  libminizip-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
)
# What only the tests, benchmarks and fuzzers need: test frameworks, the real peers the tests
# start (nginx, FTP, curl, aria2c, mpv, Chromium), the virtual X server and input tools, clang.
TEST_PACKAGES=(
  googletest
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libpixman-1-dev
  clang
  libclang-rt-dev
  curl
  aria2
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
  libxtst6
  libxdamage1
  mktorrent
  transmission-cli
  zip
  unzip
  mpv
  lld
  python3-oauthlib
  imagemagick
  x11-apps
  adwaita-icon-theme
  librsvg2-bin
)

mode=${1:-all}
case "$mode" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  all) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  *) echo "usage: install-deps.sh [run|all]" >&2; exit 2 ;;
esac

# One query for every package: a start with everything installed stays quick.
declare -A have=()
while read -r name status; do
  [ "$status" = ii ] && have[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${have[$p]:-}" ] || missing+=("$p")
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
# The rest serves only the tests.
[ "$mode" = run ] && exit 0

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
