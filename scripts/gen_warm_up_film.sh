#!/bin/sh
# Makes the film the player decodes once at the program's start (ozm_player_lib's decoder
# warm-up): 128x72 H.264 High with B-frames and stereo AAC LC in MP4, 0.16 s (4 KB), written as
# a C array to ozm_player_lib/src/ozm_decoder/warm_up_film.inc. Usage: scripts/gen_warm_up_film.sh
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ffmpeg -hide_banner -loglevel error \
  -f lavfi -i "testsrc=size=128x72:rate=25:duration=0.16" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=0.16" \
  -c:v libx264 -preset veryfast -profile:v high -bf 2 -pix_fmt yuv420p -g 25 \
  -c:a aac -ac 2 -b:a 32k -movflags +faststart -map_metadata -1 \
  -fflags +bitexact -flags:v +bitexact -flags:a +bitexact "$tmp/warm_up.mp4"
{
  echo "// Made by scripts/gen_warm_up_film.sh: do not edit."
  (cd "$tmp" && xxd -i warm_up.mp4) | sed 's/^unsigned char/const unsigned char/; s/^unsigned int/const unsigned int/'
} > "$here/ozm_player_lib/src/ozm_decoder/warm_up_film.inc"
