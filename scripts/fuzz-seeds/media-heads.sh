#!/usr/bin/env bash
# Starts a media index parser's fuzz corpus from the heads of films made by ffmpeg's command
# line: the first 2,048 bytes (the fuzzers' input limit) of a few files of the kind.
# Usage: media-heads.sh <flv|asf|rm> <corpus folder>
set -euo pipefail
kind=$1
corpus=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $kind in
  flv) codecs=(-c:v flv1 -c:a libmp3lame -f flv) ;;
  asf) codecs=(-c:v wmv2 -c:a wmav2 -f asf) ;;
  rm) codecs=(-c:v rv20 -c:a ac3 -f rm) ;;
  *) echo "media-heads: unknown kind $kind" >&2; exit 1 ;;
esac
mkdir -p "$corpus"
n=0
for rates in "200k 64k" "600k 128k"; do
  set -- $rates
  for meta in "" "-metadata title=seed"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=15 \
      -f lavfi -i sine=sample_rate=44100 -t 1 -b:v "$1" -b:a "$2" $meta "${codecs[@]}" \
      "$work/film$n"
    head -c 2048 "$work/film$n" > "$corpus/head-$kind-$n"
  done
done
