#!/usr/bin/env bash
# Captures a 440 Hz tone from a private PulseAudio server whose only output is a null sink,
# encodes and decodes it with the probe, and checks the decoded sound's frequency with sox.
# Needs a real PulseAudio server: exits 77 (skipped), naming what is missing, when the server or
# the tools are missing.
set -euo pipefail

probe="$1"
for tool in pulseaudio pactl pacat sox; do
  command -v "$tool" >/dev/null || { echo "skipped: needs a PulseAudio server; no $tool"; exit 77; }
done

dir="$(mktemp -d)"
server_pid=""
tone_pid=""
cleanup() {
  [ -n "$tone_pid" ] && kill "$tone_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# An explicit runtime directory and socket keep the server away from any session's own; as
# root this is what lets it start at all. No hardware modules are loaded (-n).
mkdir -p "$dir/runtime" "$dir/state"
chmod 700 "$dir/runtime"
export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/state" PULSE_STATE_PATH="$dir/state"
export PULSE_RUNTIME_PATH="$dir/runtime" PULSE_SERVER="unix:$dir/runtime/native"
unset DISPLAY
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --system=no --disable-shm=yes --log-target=file:"$dir/pulse.log" \
  -L "module-native-protocol-unix socket=$dir/runtime/native auth-anonymous=1" \
  -L "module-null-sink sink_name=tolva_null rate=44100 sink_properties=device.description=Null-Output" \
  -L "module-always-sink" &
server_pid=$!

for _ in $(seq 50); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "skipped: needs a PulseAudio server; it did not start"; cat "$dir/pulse.log" || true
  exit 77
fi
pactl set-default-sink tolva_null

# The tone plays into the null sink for longer than the capture lasts. The sink mixes at
# 44100 Hz, so the capture goes through our own resampler to 48000 Hz.
sox -q -n -t raw -r 44100 -e signed -b 16 -c 2 - synth 8 sine 440 vol 0.5 |
  pacat --playback --raw --rate=44100 --channels=2 --format=s16le --device=tolva_null &
tone_pid=$!
sleep 0.5

"$probe" "$dir/decoded.raw"

rough="$(sox -t raw -r 48000 -e signed -b 16 -c 2 "$dir/decoded.raw" -n remix 1 stat 2>&1 |
  awk '/Rough +frequency/ {print $3}')"
echo "sox rough frequency: $rough Hz"
if [ -z "$rough" ] || [ "$rough" -lt 435 ] || [ "$rough" -gt 445 ]; then
  echo "FAIL sox frequency"
  exit 1
fi
echo "ok"
