#!/usr/bin/env bash
# Camera sharing end to end: daemon B shares its synthetic cameras with its own user interface
# and with a viewer that opens {"svc":"desktop","display":"camera"} through daemon A; the local
# controls, the statistics, the microphone from a private PulseAudio, and the refusals of a host
# without a camera.
set -u
[ -n "${CAMERA_TEST_TRACE:-}" ] && set -x
tolva="$1"
testdir="$2"
here="$(dirname "$0")"
client="$here/ctl_client.py"
viewer="$here/camera_viewer.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, xdotool, ffmpeg" Xvfb xdotool ffmpeg
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_NO_AV1 VQ_CAMERA_FAKE

start_xvfb 1920x1080
start_tone
# The microphone of the call is the monitor of the sink that plays the tone.
[ "$sound" = 1 ] && pactl set-default-source tolva_null.monitor

start_directory 31170

start a 40340 甲机
VQ_CAMERA_FAKE=3 start b 40341 乙机
start c 40342 丙机
B=127.0.0.1:40341
C=127.0.0.1:40342

for host in b c; do
  take_password $host right-horse-7
done
for peer in $B $C; do
  prove_password a "$peer" right-horse-7 "password proof to $peer"
done

# ---- a host without a camera
got=$(python3 "$viewer" reply "$work/a/tolva.sock" "$C" camera)
[ "$got" = '{"ok":false,"why":"丙机 开不了摄像头：这台设备没有摄像头"}' ] || fail "peer without camera: $got"
got=$(python3 "$viewer" reply "$work/c/tolva.sock" local camera)
[ "$got" = '{"ok":false,"why":"开不了摄像头：这台设备没有摄像头"}' ] || fail "local without camera: $got"
got=$(python3 "$viewer" reply "$work/c/tolva.sock" local primary)
[ "$got" = '{"ok":false,"why":"本机（local）只能开自己的摄像头：Req::Desktop，display 是 camera…"}' ] ||
  fail "local screen: $got"

# ---- the call
timeout 40 python3 "$viewer" call "$work/a/tolva.sock" "$work/b/tolva.sock" "$B" "$work/b.log" "$sound" \
  2>&1 | tee "$work/call.out"
grep -q '^ok$' "$work/call.out" || tail -25 "$work/b.log"
grep -q '^ok$' "$work/call.out" || fail "the call did not finish"
grep -q "摄像头：麦克风开不了" "$work/b.log" && fail "microphone: $(grep 麦克风 "$work/b.log")"

[ $failed = 0 ] && echo "tolva camera: all checks passed"
exit $failed
