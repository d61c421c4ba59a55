#!/usr/bin/env bash
# Starts lumbra-hd against the stand-in whose answers never end (endless_server.py), with every
# server setting on it, and sends SIGTERM while the start's downloads run: the settings, the host
# table, the loading screen's report, the main frame and the version check. Expects a clean exit
# within QUIT_BOUND_MS (default 2000) and a data root without partial, temporary or downloaded
# documents.
# Usage: quit_mid_download.sh <lumbra-hd> <endless_server.py> <slow|fast> [options...]
#   slow: each answer trickles under its size bound, so every download is in flight at the signal
#   fast: each answer floods; the downloads stop at their size bound and the data root stays small
set -euo pipefail
bound_ms=${QUIT_BOUND_MS:-2000}
binary=$1
stand_in=$2
mode=$3
shift 3
work=$(mktemp -d)
server=
client=
cleanup() {
  [[ -n $client ]] && kill -KILL "$client" 2>/dev/null
  [[ -n $server ]] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
python3 "$stand_in" "$work/port" "$work/requests" &
server=$!
for _ in $(seq 300); do [[ -s $work/port ]] && break; sleep 0.1; done
[[ -s $work/port ]] || { echo "the stand-in did not start" >&2; exit 1; }
home=$work/home
LUMBRA_HOME=$home LUMBRA_CATALOGUE_SERVER="http://127.0.0.1:$(cat "$work/port")/$mode/" \
  "$binary" --headless "$@" >"$work/out" 2>&1 &
client=$!

# Every download of the start is asked for, and in the slow mode each one's partial file is there.
asked() {
  local what
  for what in app_config.xml host.cxml AdDispatch main_frame.cxml ipad_version; do
    grep -q "$what" "$work/requests" 2>/dev/null || return 1
  done
}
partial_files() { find "$home" -name '*.vzmpart' | wc -l; }
ready=0
for _ in $(seq 600); do
  kill -0 "$client" 2>/dev/null || break
  if asked && { [[ $mode == fast ]] || [[ $(partial_files) -ge 5 ]]; }; then
    ready=1
    break
  fi
  sleep 0.1
done
cat "$work/out"
[[ $ready -eq 1 ]] || { echo "the downloads did not all start" >&2; cat "$work/requests" >&2; exit 1; }
if [[ $mode == fast ]]; then
  sleep 2  # the floods run into their bounds
  used=$(du -sm "$home" | cut -f1)
  [[ $used -lt 64 ]] || { echo "the data root took $used MiB" >&2; exit 1; }
fi

start=$(date +%s%N)
kill -TERM "$client"
status=0
wait "$client" || status=$?
client=
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
cat "$work/out"
echo "quit took $elapsed_ms ms"
[[ $status -eq 0 ]] || { echo "lumbra-hd exited with status $status" >&2; exit 1; }
grep -q "lumbra-hd: quitting" "$work/out" || { echo "no quit hook" >&2; exit 1; }
[[ $elapsed_ms -lt $bound_ms ]] || { echo "quitting took $elapsed_ms ms" >&2; exit 1; }
# (The main frame stays: the start copies the built-in one into the cache before asking.)
left=$(find "$home" \( -name '*.vzmpart' -o -name '*.tmp' -o -name app_config.xml \
  -o -name host.cxml -o -name main_enter_loading_wnd_report.xml -o -name version_control.xml \) \
  -print)
[[ -z $left ]] || { echo "left in the data root:" >&2; echo "$left" >&2; exit 1; }
echo "clean exit"
