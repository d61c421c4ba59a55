#!/usr/bin/env bash
# Runs each libFuzzer program of a fuzz build for a number of seconds, one after the other.
# Usage: run-fuzzers.sh <build dir> <seconds> [name filter]
# Each program keeps its corpus in <build dir>/corpus/<program>, so a later run starts from what
# earlier runs found; a crash leaves its input in <build dir>/findings/ and fails the script.
set -euo pipefail
build=$1
seconds=$2
filter=${3:-}

mkdir -p "$build/findings"
status=0
for program in "$build"/fuzz-bin/*; do
  [ -x "$program" ] && [ -f "$program" ] || continue
  name=$(basename "$program")
  [ -z "$filter" ] || [[ "$name" == *"$filter"* ]] || continue
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  # The media index parsers' corpora start from the heads of films that ffmpeg makes.
  case $name in
    *_flv_index_fuzz|*_asf_index_fuzz|*_rm_index_fuzz)
      if [ -z "$(ls -A "$corpus")" ]; then
        kind=${name%_index_fuzz}
        bash "$(dirname "$0")/fuzz-seeds/media-heads.sh" "${kind##*_}" "$corpus"
      fi ;;
    # The archive reader's corpus starts from small archives, sound and hostile.
    *_zip_archive_fuzz)
      if [ -z "$(ls -A "$corpus")" ]; then
        for kind in plain hostile gbk bad_crc lying_small; do
          python3 "$(dirname "$0")/../vantor/tests/zip/make_archive.py" "$kind" "$corpus/$kind.zip"
        done
      fi ;;
  esac
  args=(-max_total_time="$seconds" -max_len=2048 -timeout=10 -print_final_stats=1
        -artifact_prefix="$build/findings/$name-")
  [ -f "$program.dict" ] && args+=(-dict="$program.dict")
  echo "== $name for ${seconds}s"
  if ! "$program" "${args[@]}" "$corpus"; then
    echo "== $name: finding, see $build/findings/"
    status=1
  fi
done
exit $status
