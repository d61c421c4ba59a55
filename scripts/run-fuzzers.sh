#!/usr/bin/env bash
# Runs each libFuzzer program of a fuzz build for a number of seconds.
# Usage: run-fuzzers.sh <build dir> <seconds> [name filter] [jobs]
# Each program keeps its corpus in <build dir>/corpus/<program>, so a later run starts from what
# earlier runs found; a crash, a leak, a time-out or more than 2 GB of memory leaves its input in
# <build dir>/findings/ and fails the script. With jobs above 1, that many programs run at once,
# each writing its output to <build dir>/logs/<program>.log, and one line per program says how
# it ended.
set -euo pipefail
build=$1
seconds=$2
filter=${3:-}
jobs=${4:-1}

mkdir -p "$build/findings" "$build/logs"
here=$(dirname "$0")

# One program's run; its exit status is libFuzzer's.
run_one() {
  local program=$1 name corpus
  name=$(basename "$program")
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  # The media index parsers' corpora start from the heads of films that ffmpeg makes.
  case $name in
    *_flv_index_fuzz|*_asf_index_fuzz|*_rm_index_fuzz)
      if [ -z "$(ls -A "$corpus")" ]; then
        local kind=${name%_index_fuzz}
        bash "$here/fuzz-seeds/media-heads.sh" "${kind##*_}" "$corpus"
      fi ;;
    # The archive reader's corpus starts from small archives, sound and hostile.
    *_zip_archive_fuzz)
      if [ -z "$(ls -A "$corpus")" ]; then
        for kind in plain hostile gbk bad_crc lying_small; do
          python3 "$here/../vantor/tests/zip/make_archive.py" "$kind" "$corpus/$kind.zip"
        done
      fi ;;
  esac
  # Targets whose inputs are message bodies get room for several of the server's 8 KiB reads,
  # so a body of several parts and a delimiter split across two reads are reached; the rest
  # take inputs of up to 2 KiB.
  local max_len=2048
  case $name in
    *_upload_request_fuzz|*_http_chunked_fuzz) max_len=65536 ;;
  esac
  local args=(-max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$build/findings/$name-")
  [ -f "$program.dict" ] && args+=(-dict="$program.dict")
  # Committed seed inputs (<program>.seeds, e.g. captured requests) are read beside the corpus;
  # what the run finds goes into the corpus.
  local seeds=()
  [ -d "$program.seeds" ] && seeds=("$program.seeds")
  "$program" "${args[@]}" "$corpus" "${seeds[@]}"
}

programs=()
for program in "$build"/fuzz-bin/*; do
  [ -x "$program" ] && [ -f "$program" ] || continue
  name=$(basename "$program")
  [ -z "$filter" ] || [[ "$name" == *"$filter"* ]] || continue
  programs+=("$program")
done

status=0
if [ "$jobs" -le 1 ]; then
  for program in "${programs[@]}"; do
    name=$(basename "$program")
    echo "== $name for ${seconds}s"
    if ! run_one "$program"; then
      echo "== $name: finding, see $build/findings/"
      status=1
    fi
  done
  exit $status
fi

# Several at once: a program's line comes when it ends.
declare -A running=()
finish_one() {
  local name=${running[$1]} rc=$2 runs
  unset "running[$1]"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$name.log" |
         grep -o '[0-9]*$' || true)
  if [ "$rc" -eq 0 ]; then
    echo "== $name: no finding in ${seconds}s (${runs:-?} inputs)"
  else
    echo "== $name: finding (exit $rc), see $build/findings/ and $build/logs/$name.log"
    status=1
  fi
}
wait_one() {
  local pid rc=0
  wait -n -p pid "${!running[@]}" || rc=$?
  finish_one "$pid" "$rc"
}
for program in "${programs[@]}"; do
  while [ "${#running[@]}" -ge "$jobs" ]; do wait_one; done
  name=$(basename "$program")
  run_one "$program" >"$build/logs/$name.log" 2>&1 &
  running[$!]=$name
done
while [ "${#running[@]}" -gt 0 ]; do wait_one; done
exit $status
