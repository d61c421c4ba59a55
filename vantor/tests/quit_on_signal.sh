#!/usr/bin/env bash
# Starts lumbra-hd, waits for it to report its launch, sends it SIGTERM and expects a clean exit
# (status 0, the quit hook run). Usage: quit_on_signal.sh <lumbra-hd> [options...]
set -euo pipefail
binary=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/out"
LUMBRA_HOME="$work/home" "$binary" "$@" >"$work/out" &
pid=$!
exec 3<"$work/out"
launched=0
while IFS= read -r line <&3; do
  echo "$line"
  if [[ $line == *"lumbra-hd: launched"* ]]; then
    launched=1
    break
  fi
done
if [[ $launched -ne 1 ]]; then
  echo "lumbra-hd ended before its launch" >&2
  wait "$pid" || true
  exit 1
fi
kill -TERM "$pid"
rest=$(cat <&3)
echo "$rest"
status=0
wait "$pid" || status=$?
if [[ $status -ne 0 ]]; then
  echo "lumbra-hd exited with status $status" >&2
  exit 1
fi
[[ $rest == *"lumbra-hd: quitting"* ]] || { echo "no quit hook" >&2; exit 1; }
echo "clean exit"
