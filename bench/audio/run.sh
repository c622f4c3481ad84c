#!/usr/bin/env bash
# Audio benchmarks. Usage: bench/audio/run.sh [build dir]
# 1. A 10-minute mp3 decoded to PCM, beside Debian's mpg123 decoding it to a WAV file.
# 2. play_output_device on a null sink of a private PulseAudio server, beside Debian's mpg123 -o pulse
#    of the same file: call -> first sound on the monitor, last sound -> reply; the 10-minute file's
#    first sound and peak memory.
# The segmented download has its own: bench/m3u8/run.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$here/../.."
build="$(cd "${1:-$root/build}" && pwd)"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

best_of() {  # best_of N command... : the best wall time in ms
  local n=$1; shift
  local best=""
  for _ in $(seq "$n"); do
    local t0 t1 ms
    t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
    ms=$(( (t1 - t0) / 1000000 ))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$best"
}

echo "== decoding a 10-minute mp3"
sox -n -r 44100 -c 2 "$work/long.wav" synth 600 pinknoise vol 0.3 2>/dev/null \
  || sox -n -r 44100 -c 2 "$work/long.wav" synth 600 sine 440 vol 0.3
lame --quiet -b 128 "$work/long.wav" "$work/long.mp3"
rm -f "$work/long.wav"
"$build/bench/audio/audio_decode_bench" "$work/long.mp3" 5
echo "mpg123 -w (Debian): best $(best_of 5 mpg123 -q -w "$work/out.wav" "$work/long.mp3") ms"
rm -f "$work/out.wav"

echo "== playback latency on a null sink"
mkdir -p "$work/home" "$work/run"; chmod 700 "$work/run"
cat > "$work/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/native
load-module module-null-sink sink_name=ci_speaker sink_properties=device.description=CI_Speaker
set-default-sink ci_speaker
PA
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" PULSE_SERVER="unix:$work/native" XDG_CONFIG_HOME="$work/config"
pulseaudio -n --daemonize=no --system=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --log-target=stderr -F "$work/server.pa" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
sox -n -r 44100 -c 1 "$work/edge.wav" synth 2 sine 440 vol 0.5
lame --quiet "$work/edge.wav" "$work/edge.mp3"
"$build/bench/audio/audio_play_latency_bench" "$work/edge.mp3" 10 "$work/long.mp3"
uptime
