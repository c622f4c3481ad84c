#!/usr/bin/env bash
# Segmented download of 500 segments of 64 kB from the local playlist server (tests/peers/m3u8):
# download_m3u8_to_mp3 through tolvany-call beside one curl process fetching the playlist and the same
# 500 addresses over one connection. Best wall time of RUNS and peak memory of each.
# Usage: bench/m3u8/run.sh [build dir] [runs]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
work="$(mktemp -d)"
server=""
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

exec 3< <(exec node "$root/tests/peers/m3u8/server.js")
server=$!
read -r line <&3
port=${line#PORT }
base="http://127.0.0.1:$port"
call="$build/tests/tools/tolvany-call"
n=500

# curl's own configuration: the playlist into a file of its own, then every segment, in order, to
# standard output.
{
  echo "url = \"$base/bench.m3u8?n=$n\""
  echo "output = \"$work/curl.m3u8\""
  for i in $(seq 0 $((n - 1))); do echo "url = \"$base/bench/$i.ts\""; done
} > "$work/curl.conf"

ours() { "$call" download_m3u8_to_mp3 "{\"m3u8Url\":\"$base/bench.m3u8?n=$n\",\"outputPath\":\"$work/dl.mp3\"}" >/dev/null; }
theirs() { curl -s --noproxy '*' -K "$work/curl.conf" > "$work/curl.mp3"; }
accepted() { curl -s --noproxy '*' "$base/connections"; }

best() {  # best NAME FUNCTION: best wall time of $runs runs in ms
  local best="" t0 t1 ms
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N); "$2"; t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$1: best of $runs: $best ms"
}

ours; theirs  # warm-up
cmp "$work/dl.mp3" "$work/curl.mp3" && echo "same bytes: $(stat -c %s "$work/dl.mp3")"
for who in ours theirs; do
  before=$(accepted)
  "$who"
  after=$(accepted)
  echo "$who: $((after - before - 1)) connection(s) for the playlist and $n segments"
done
best "download_m3u8_to_mp3 (tolvany-call)" ours
best "curl, one process" theirs
/usr/bin/time -f "download_m3u8_to_mp3 (tolvany-call): peak RSS %M kB" bash -c "$(declare -f ours); call='$call' base='$base' n=$n work='$work' ours"
/usr/bin/time -f "curl, one process: peak RSS %M kB" bash -c "$(declare -f theirs); base='$base' work='$work' theirs"
uptime
