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
source "$here/ui/ui_call_lib.sh"
start_directory 31280
call_host a 40480 甲机
call_host b 40481 乙机
A=$id_a
B=$id_b
# B lets A's viewer in only with its user's consent; A knows B by a password.
take_password a call-ui-pw-3
prove_password b "$A" call-ui-pw-3
req b '{"op":"settings","set":{"auth":"ask"}}' >/dev/null
call_recent a "$B" 乙机
call_app a
call_app b
at "apps started"

# ---- A calls B; B's prompt, allowed, opens B's call page for A
call_start a "$B"
call_use b
ui_wait ask-allow 60 >/dev/null || fail "no prompt on B: $(tail -5 "$work/b.log")"
ui_shot call-ask-b
ui_close ask-allow ask-allow 20 || fail "Allow left B's prompt open"
ui_wait call-page 60 >/dev/null || fail "no call page on B: $(tail -5 "$work/app-b.out")"
at "B allowed"

# ---- connected: a running clock on both, each tile live with the other's camera
for h in a b; do
  call_use $h
  other=$([ $h = a ] && echo "$B" || echo "$A")
  ui_match call-status '^[0-9]{2}:[0-9]{2}' 60 || fail "$h's status: '$(text_of call-status)'"
  ui_wait "call-picture-$other" 60 >/dev/null || fail "$h: no picture of $other: $(text_of "call-note-$other")"
  ui_live "call-picture-$other" || fail "$h: the picture of $other is still"
  ui_shot "call-$h"
  echo "$h: $(text_of call-title) / $(text_of call-status)"
done
at "both live"

# ---- A mutes: B's tile shows the microphone off
call_use a
ui_click call-mic
call_use b
ui_wait "call-mic-off-$A" 60 >/dev/null || fail "B's tile of A shows no muted microphone"
ui_shot call-muted-b

# ---- A hangs up: A's page goes, B's call ends, A's camera stops
call_use a
mark=$(wc -l <"$work/a.log")
hung=$(date +%s.%N)
# The page goes once A's daemon ended the call, on a loaded host many seconds later.
ui_close call-hangup call-page 60 || fail "A's page stays after the hang-up"
echo "A's page closed $(python3 -c "import time;print(round(time.time()-$hung,1))") s after the hang-up"
call_use b
ui_gone call-page 60 || fail "B's call goes on without A: $(text_of call-status)"
echo "B's page closed $(python3 -c "import time;print(round(time.time()-$hung,1))") s after A's hang-up"
end=$((SECONDS + 60))
until tail -n +"$((mark + 1))" "$work/a.log" | grep -q "摄像头：关了（" || [ $SECONDS -ge $end ]; do
  sleep 0.1
done
if tail -n +"$((mark + 1))" "$work/a.log" | grep -q "摄像头：关了（"; then
  echo "A's camera off $(python3 -c "import time;print(round(time.time()-$hung,1))") s after the hang-up"
else
  fail "A's camera still on 60 s after the hang-up: $(grep 摄像头 "$work/a.log" | tail -3)"
fi
at "hung up"

[ $failed = 0 ] && echo "ui call: all checks passed"
exit $failed
