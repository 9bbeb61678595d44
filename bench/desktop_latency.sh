#!/usr/bin/env bash
# Desktop latency: a host daemon shows a private Xvfb (1920×1080, repainted 60 times a second)
# to a viewer on the same machine through two daemons, inside a private network namespace
# (nothing leaves the machine). Prints capture→received and capture→decoded p50/p99 and frames
# per second for H.264 and JPEG, each at the session's default bit rate and at a higher one
# (the JPEG encoder sends 1280×720 at most and skips pictures its bit-rate budget cannot pay
# for). Then, through the interface library's viewer at FPS, how long a change painted on the
# host takes to show in its decoded picture, and the median of each stage on the way (capture
# wait, grab, convert, encode, send, receive, decode, hand-over): the goal is p50 ≤ 50 ms and
# p99 ≤ 90 ms at 30 fps for H.264.
# Usage: bench/desktop_latency.sh BUILD_DIR [SECONDS] [FPS] [RUNS] [CHANGES] [SCREEN]
#   RUNS: codec:kbps pairs, kbps 0 for the default; "h264:0 h264:8000 jpeg:0 jpeg:50000" unless
#   given. CHANGES: painted changes through the library's viewer per codec, 40 unless given.
#   SCREEN "still": the screen is not repainted, so only the viewer's square changes (a desktop
#   where one thing changes at a time); "busy" unless given.
set -u
build="$1"
seconds="${2:-10}"
fps="${3:-30}"
runs="${4:-h264:0 h264:8000 jpeg:0 jpeg:50000}"
changes="${5:-40}"
screen="${6:-busy}"
tolva="$build/bin/tolva"
testdir="$build/bin/tolva-testdir"
viewer="$build/bench/desktop_viewer"
paint="$build/bench/desktop_paint"
client="$(cd "$(dirname "$0")/../e2e" && pwd)/ctl_client.py"
source "$(dirname "$0")/../e2e/netns_prelude.sh"
command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 77; }
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
display=":$(head -1 "$work/display")"
if [ "$screen" != still ]; then
  DISPLAY="$display" "$paint" &
  pids+=($!)
fi

"$testdir" --dir "$work/srv" --port 31150 >"$work/srv.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/srv.out" ] && break; sleep 0.1; done
fp=$(head -1 "$work/srv.out")
for d in a:40320 b:40321; do
  name=${d%%:*}
  mkdir -m 700 "$work/$name"
  printf '{"server":"127.0.0.1:31150","server_fp":"%s","port":%s}\n' "$fp" "${d##*:}" >"$work/$name/tolva.json"
  # Only the host daemon sees the X server; its trace lines split each frame's host time.
  if [ "$name" = b ]; then
    DISPLAY="$display" SPDLOG_LEVEL=trace "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  else
    env -u DISPLAY "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  fi
  pids+=($!)
  for _ in $(seq 100); do grep -q "tolva 起来了" "$work/$name.log" && break; sleep 0.1; done
done
req() { python3 "$client" req "$work/$1/tolva.sock" "$2"; }
req b '{"op":"settings","set":{"password":"bench-pass-1","auth":"password"}}' >/dev/null
req a '{"op":"auth","peer":"127.0.0.1:40321","password":"bench-pass-1"}' >/dev/null

if [ "$screen" = still ]; then
  echo "desktop latency, 1920x1080 Xvfb, still, viewer asks $fps fps, ${seconds} s each:"
else
  echo "desktop latency, 1920x1080 Xvfb repainted at 60 Hz, viewer asks $fps fps, ${seconds} s each:"
fi
status=0
for run in $runs; do
  if ! timeout $((seconds + 40)) "$viewer" "$work/a/tolva.sock" 127.0.0.1:40321 "${run%%:*}" \
      "$seconds" 2 "$fps" 1920 "${run##*:}"; then
    status=1
    echo "--- host log (last lines) ---"
    tail -20 "$work/b.log"
  fi
done

# The same screen through the interface library's viewer: a square painted on the host until the
# decoded picture that tolva_viewer_frame hands out shows it.
echo "through libtolva_ffi's viewer at $fps fps: paint on the host -> decoded picture in the viewer:"
for codec in h264 jpeg; do
  if ! timeout $((changes + 90)) "$viewer" ffi "$work/a" 127.0.0.1:40321 "$codec" "$display" \
      "$changes" "$fps" "$work/b.log"; then
    status=1
    echo "--- host log (last lines) ---"
    tail -20 "$work/b.log"
  fi
done
exit $status
