#!/usr/bin/env bash
# Runs a command on a virtual X server of its own and exits with the command's status. Xvfb picks
# a free display itself and writes its number once it accepts connections (-displayfd), so runs
# side by side never take the same display and none waits for a readiness signal it missed (as
# xvfb-run can, for ever, when Xvfb is ready before the script starts waiting).
# Usage: on_xvfb.sh <width>x<height>x<depth> <command> [arguments...]
set -euo pipefail
screen=$1
shift
dir=$(mktemp -d)
xvfb=
cleanup() {
  if [[ -n $xvfb ]]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
# A time limit's TERM still takes the server down with the script.
trap 'exit 143' TERM INT HUP

Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
display=
for _ in $(seq 600); do
  if grep -qx '[0-9][0-9]*' "$dir/display" 2>/dev/null; then
    display=$(<"$dir/display")
    break
  fi
  if ! kill -0 "$xvfb" 2>/dev/null; then
    cat "$dir/xvfb.log" >&2
    echo "Xvfb failed to start" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ -z $display ]]; then
  echo "Xvfb gave no display within 60 s" >&2
  exit 1
fi

status=0
DISPLAY=":$display" "$@" || status=$?
exit "$status"
