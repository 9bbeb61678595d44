#!/usr/bin/env bash
# The viewer of libtolva_ffi end to end: daemon B shows a private 1280x720 Xvfb screen with a red
# root window; a driver program opens views through daemon A (which proved B's password) for
# H.264 (recorded to MP4 for a while), JPEG and the automatic choice (AV1 offered) and checks
# pictures and statistics; a view through daemon C, which has not proved the password, is
# refused.
set -u
tolva="$1"
testdir="$2"
drive="$3"
here="$(dirname "$0")"
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, x11-xserver-utils, xdotool" Xvfb xsetroot xdotool
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_NO_AV1 TOLVA_VIEWER_NO_AV1

start_xvfb 1280x720
xsetroot -solid red || fail "xsetroot"
# A small corner keeps changing, so the session keeps sending pictures.
"$drive" paint &
pids+=($!)

# Sound for the host's desktop session, when the tools are there.
start_tone

start_directory 31170
start a 40340 甲机
start b 40341 乙机
start c 40342 丙机
B=127.0.0.1:40341

take_password b red-screen-9
prove_password a "$B" red-screen-9

# The H.264 view is also recorded to an MP4 file for a while.
for run in h264:h264:rec-h264.mp4 jpeg:jpeg:rec-jpeg.mp4 auto:av1:rec-av1.mp4; do
  IFS=: read -r codec want mp4 <<<"$run"
  if out=$(env -u DISPLAY "$drive" view "$work/a" "$B" "$codec" "$want" 1280 720 \
      "$work/$mp4" 2>&1); then
    echo "$out" | tail -3
  else
    fail "view $codec: $out"
  fi
done

if command -v ffprobe >/dev/null; then
  for run in h264:rec-h264.mp4 av1:rec-av1.mp4; do
    IFS=: read -r want mp4 <<<"$run"
    got=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$work/$mp4")
    [ "$got" = "$want,1280,720" ] || fail "recorded $mp4: $got"
    # Frames keep the file's own 90 kHz times: capture times closer than one frame interval
    # (a loaded host catching up) are valid, but would collide in ffmpeg's guessed frame rate.
    errors=$(ffmpeg -nostdin -v error -i "$work/$mp4" -enc_time_base -1 -f null - 2>&1)
    [ -z "$errors" ] || fail "decoding $mp4: $errors"
  done
fi
[ ! -e "$work/rec-jpeg.mp4" ] || fail "a JPEG view was recorded"

if [ $sound = 1 ]; then
  if out=$(env -u DISPLAY "$drive" sound "$work/a" "$B" "$work/snd.mp4" 2>&1); then
    echo "$out" | grep '^sound:'
    got=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/snd-2.mp4" | sort |
      tr '\n' ' ')
    [ "$got" = "h264 opus " ] || fail "second recording file: $got"
    got=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/snd.mp4")
    [ "$got" = "h264" ] || fail "first recording file: $got"
    for f in snd.mp4 snd-2.mp4; do
      errors=$(ffmpeg -nostdin -v error -i "$work/$f" -enc_time_base -1 -f null - 2>&1)
      [ -z "$errors" ] || fail "decoding $f: $errors"
    done
  else
    fail "sound: $out"
  fi
fi

if out=$(env -u DISPLAY "$drive" refused "$work/c" "$B" 2>&1); then
  echo "refused: $out"
  python3 - "$out" <<'EOF' || fail "refusal stats: $out"
import json, sys
st = json.loads(sys.argv[1].splitlines()[-1])
assert st["state"] == "closed", st
assert isinstance(st["error"], str) and st["error"], st
assert isinstance(st["auth"], str) and st["auth"], st
assert st["frames"] == 0 and st["codec"] == "", st
EOF
else
  fail "refused view: $out"
fi

grep -q "远程桌面：开始采 primary（[a-z0-9]*，h264）" "$work/b.log" ||
  fail "no H.264 session on B: $(grep 远程桌面 "$work/b.log")"

[ $failed = 0 ] && echo "tolva viewer: all checks passed"
exit $failed
