#!/usr/bin/env bash
# Starts lumbra-hd for a person to look at (make run).
#
# A catalogue server is configured by setting LUMBRA_CATALOGUE_SERVER to its base address
# ("http://host:port/"); the client is then started against it as it is. Without one, the
# catalogue stand-in of the tests (testing/catalogue_fixture/serve.py) is started on 127.0.0.1
# with its demo catalogue (a home channel, three category channels over 72 made-up films and
# series, the search tab); its posters, carousel pictures and stills (build/catalogue_pictures)
# and 40-second clips (build/clips) are made once with the ffmpeg command line. The client's
# catalogue and service servers point at it for this run, and the stand-in stops when the
# client quits.
#
# The LAN library's sweep covers the device's subnet with a configured server. With the stand-in
# it stays on loopback (LUMBRA_LAN_RANGE, 127.0.0.2 and up, where the tests' PCs answer), so a
# demo run sends nothing off the machine; a LUMBRA_LAN_RANGE set by the caller is kept.
# LUMBRA_FIXTURE_LOG names the file where the stand-in logs the requests it answers (the tour's
# checks read it); by default the log lives and goes with the stand-in's folder.
#
# Beside it the push service's stand-in (testing/push_fixture/serve.py) starts on 127.0.0.1
# unless LUMBRA_PUSH_SERVER names a push service; the client registers there at launch and
# shows the messages sent through it ("serve.py send --port-file <the port file it prints>
# --alert TEXT"). LUMBRA_PUSH_LOG names the file where it logs its requests.
#
# Usage: run-client.sh BUILD_DIR LUMBRA_HD [ARGS...]
set -euo pipefail

build=$1
client=$2
shift 2
here=$(cd "$(dirname "$0")/.." && pwd)

if [[ -n "${LUMBRA_CATALOGUE_SERVER:-}" ]]; then
  echo "run-client: catalogue server ${LUMBRA_CATALOGUE_SERVER}"
  exec "$client" "$@"
fi

clips="$build/clips"
mkdir -p "$clips"
# Runs side by side (the tour's journeys) make the clips once: the first holds the lock.
exec 9>"$clips/.lock"
flock 9
if [[ ! -f "$clips/.made40" ]]; then
  echo "run-client: making the clips in $clips"
  for i in 0 1 2; do
    sources=("testsrc2=size=640x360:rate=25" "smptebars=size=640x360:rate=25" "mandelbrot=size=640x360:rate=25")
    ffmpeg -v error -y -f lavfi -i "${sources[$i]}" -f lavfi -i "sine=frequency=$((440 + 220 * i))" \
      -t 40 -c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac -b:a 96k -movflags +faststart \
      -shortest "$clips/clip_$i.mp4"
  done
  touch "$clips/.made40"
fi
exec 9>&-

pictures="$build/catalogue_pictures"
if [[ ! -f "$pictures/.made2" ]]; then  # the marker of demo_catalogue.py
  echo "run-client: making the catalogue's pictures in $pictures"
  python3 "$here/testing/catalogue_fixture/demo_catalogue.py" --pictures "$pictures"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/lumbra-catalogue.XXXXXX")
python3 "$here/testing/catalogue_fixture/serve.py" --port-file "$work/port" --clips "$clips" \
  --pictures "$pictures" --log "${LUMBRA_FIXTURE_LOG:-$work/requests.jsonl}" &
server=$!
push_server=
if [[ -z "${LUMBRA_PUSH_SERVER:-}" ]]; then
  python3 "$here/testing/push_fixture/serve.py" --port-file "$work/push_port" \
    --log "${LUMBRA_PUSH_LOG:-$work/push_requests.jsonl}" &
  push_server=$!
fi
cleanup() {
  kill "$server" $push_server 2>/dev/null || true
  wait "$server" $push_server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 1 1500); do
  [[ -s "$work/port" && ( -z "$push_server" || -s "$work/push_port" ) ]] && break
  sleep 0.02
done
if [[ ! -s "$work/port" ]]; then
  echo "run-client: the catalogue stand-in did not start" >&2
  exit 1
fi
if [[ -n "$push_server" ]]; then
  if [[ ! -s "$work/push_port" ]]; then
    echo "run-client: the push stand-in did not start" >&2
    exit 1
  fi
  export LUMBRA_PUSH_SERVER="http://127.0.0.1:$(cat "$work/push_port")/"
  echo "run-client: the push stand-in answers at $LUMBRA_PUSH_SERVER; send a message with:" \
    "python3 $here/testing/push_fixture/serve.py send --port-file $work/push_port --alert 'New films'"
fi
export LUMBRA_FIXTURE_SERVER="http://127.0.0.1:$(cat "$work/port")/"
export LUMBRA_LAN_RANGE="${LUMBRA_LAN_RANGE:-127.0.0.2-127.0.0.254}"
echo "run-client: no catalogue server configured; the stand-in answers at $LUMBRA_FIXTURE_SERVER"
"$client" "$@"
