#!/usr/bin/env bash
# Runs lumbra-hd with --quit-after-launch and expects the launch on the named backend and a
# clean exit. Usage: launch_and_quit.sh <headless|sdl> <lumbra-hd> [options...]
set -euo pipefail
backend=$1
binary=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
out=$(LUMBRA_HOME="$work/home" "$binary" --quit-after-launch "$@") || status=$?
echo "$out"
[[ $status -eq 0 ]] || { echo "lumbra-hd exited with status $status" >&2; exit 1; }
[[ $out == *"lumbra-hd: launched ($backend,"* ]] || { echo "no launch on $backend" >&2; exit 1; }
[[ $out == *"lumbra-hd: quitting"* ]] || { echo "no quit hook" >&2; exit 1; }
[[ -d $work/home/Documents/.config && -d $work/home/Library/Caches/tmp ]] ||
  { echo "program folders missing" >&2; exit 1; }
echo "clean exit"
