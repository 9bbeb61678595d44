#!/usr/bin/env bash
# A video call in real windows against real daemons: A and B each on a screen of its own with a
# private PulseAudio and a synthetic camera. A calls B from its device list; B's policy asks, and
# Allow opens B's call page for A; both titles run a clock and each tile shows the other's live
# camera; A's mute shows on B's tile; A's hang-up closes A's page, ends B's call and stops A's
# camera.
set -u
ui_app="$1"
library="$2"
testdir="$3"
tolva="$4"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xdotool, openbox, trayer, imagemagick, pulseaudio" xdotool openbox trayer import \
  pulseaudio pactl
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software TZ=UTC
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD VQ_CAMERA_FAKE PULSE_SERVER

started=$(date +%s.%N)
at() { echo "$1: $(python3 -c "import time;print(round(time.time()-$started,1))") s"; }

start_directory 31280
pA=40480
pB=40481
for h in a b; do
  start_desktop $h 1280x800
  start_pulse $h || fail "no PulseAudio for $h"
  mkdir -m 700 "$work/$h"
  printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": %s,\n  "ui": {"lang": "en"}\n}\n' \
    "$server_port" "$server_fp" "$(eval echo \$p${h^^})" >"$work/$h/tolva.json"
done
PULSE_SERVER=$pulse_a DISPLAY=$display_a VQ_CAMERA_FAKE=1 start a $pA 甲机
PULSE_SERVER=$pulse_b DISPLAY=$display_b VQ_CAMERA_FAKE=1 start b $pB 乙机
A=$(my_id a)
B=$(my_id b)
# B lets A's viewer in only with its user's consent; A knows B by a password.
take_password a call-ui-pw-3
prove_password b "$A" call-ui-pw-3
req b '{"op":"settings","set":{"auth":"ask"}}' >/dev/null
printf '[{"id":"%s","name":"乙机"}]\n' "$B" >"$work/a/app_recent.json"

for h in a b; do
  DISPLAY=$(eval echo \$display_$h) XDG_RUNTIME_DIR="$work/run-$h" \
    PULSE_SERVER=$(eval echo \$pulse_$h) TOLVA_DIR="$work/$h" TOLVA_FFI_LIB="$library" start_app $h
done
at "apps started"

# ---- A calls B; B's prompt, allowed, opens B's call page for A
ui_use a
export DISPLAY=$display_a
ui_wait "call-$B" 60 >/dev/null || fail "no call button for B: $(tail -5 "$work/app-a.out")"
# The list may still move while the home page fills in: a click that missed is made again.
for i in 1 2 3; do
  ui_click "call-$B"
  ui_wait call-page 5 >/dev/null && break
done
ui_wait call-page 1 >/dev/null || fail "no call page on A: $(tail -5 "$work/app-a.out")"
ui_use b
export DISPLAY=$display_b
ui_wait ask-allow 30 >/dev/null || fail "no prompt on B: $(tail -5 "$work/b.log")"
ui_shot call-ask-b
ui_click ask-allow
ui_wait call-page 10 >/dev/null || fail "no call page on B: $(tail -5 "$work/app-b.out")"
at "B allowed"

# ---- connected: a running clock on both, each tile live with the other's camera
for h in a b; do
  ui_use $h
  export DISPLAY=$(eval echo \$display_$h)
  other=$([ $h = a ] && echo "$B" || echo "$A")
  ui_match call-status '^[0-9]{2}:[0-9]{2}' 10 || fail "$h's status: '$(text_of call-status)'"
  ui_wait "call-picture-$other" 10 >/dev/null || fail "$h: no picture of $other: $(text_of "call-note-$other")"
  ui_live "call-picture-$other" || fail "$h: the picture of $other is still"
  ui_shot "call-$h"
  echo "$h: $(text_of call-title) / $(text_of call-status)"
done
at "both live"

# ---- A mutes: B's tile shows the microphone off
ui_use a
export DISPLAY=$display_a
ui_click call-mic
ui_use b
export DISPLAY=$display_b
ui_wait "call-mic-off-$A" 10 >/dev/null || fail "B's tile of A shows no muted microphone"
ui_shot call-muted-b

# ---- A hangs up: A's page goes, B's call ends, A's camera stops
ui_use a
export DISPLAY=$display_a
mark=$(wc -l <"$work/a.log")
hung=$(date +%s.%N)
ui_click call-hangup
ui_gone call-page 10 || fail "A's page stays after the hang-up"
echo "A's page closed $(python3 -c "import time;print(round(time.time()-$hung,1))") s after the hang-up"
ui_use b
export DISPLAY=$display_b
ui_gone call-page 15 || fail "B's call goes on without A: $(text_of call-status)"
echo "B's page closed $(python3 -c "import time;print(round(time.time()-$hung,1))") s after A's hang-up"
for i in $(seq 50); do
  tail -n +"$((mark + 1))" "$work/a.log" | grep -q "摄像头：关了（" && break
  sleep 0.1
done
tail -n +"$((mark + 1))" "$work/a.log" | grep -q "摄像头：关了（" ||
  fail "A's camera still on 5 s after the hang-up: $(grep 摄像头 "$work/a.log" | tail -3)"
at "hung up"

[ $failed = 0 ] && echo "ui call: all checks passed"
exit $failed
