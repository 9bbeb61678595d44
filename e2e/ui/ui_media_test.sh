#!/usr/bin/env bash
# Floating video, media links and the voice assistant in a real window against real daemons:
# tolva-app on A's screen over daemon A, which proved B's password. B (a fake camera, a private
# PulseAudio playing a tone) presents its camera to A: a floating window shows it live and closes
# when B stops. From B's session page: "screen" is refused while nobody follows B's events, then
# shown and withdrawn; "listen" plays B's tone on A with a rising byte count; the assistant, through
# B to a scripted gateway, shows its transcript and ends the gateway's connection when turned off.
set -u
ui_app="$1"
library="$2"
testdir="$3"
tolva="$4"
testvoice="$5"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xdotool, openbox, trayer, imagemagick, pulseaudio, pulseaudio-utils, sox" \
  xdotool openbox trayer import pulseaudio pactl pacat parec sox
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software TZ=UTC
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD PULSE_SERVER VQ_CAMERA_FAKE

TOKEN=media-gw-tok-3
started=$(date +%s.%N)
stamp() { echo "$(python3 -c "import time;print(round(time.time()-$started,1))") s: $*"; }
my_id() {  # name: the device ID the directory gave it
  local i out
  for i in $(seq 100); do
    out=$(req "$1" '{"op":"status"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["server"].get("id") or "")')
    [ -n "$out" ] && { echo "$out"; return; }
    sleep 0.1
  done
}
# The RMS amplitude of what A's speaker (its null sink) plays for SECONDS; an idle sink gives
# no samples at all, which counts as silence.
a_loudness() {  # seconds
  PULSE_SERVER="$pulse_a" timeout "$1" parec --device=tolva_null.monitor --raw --rate=48000 \
    --channels=1 --format=s16le >"$work/a-sound.raw" 2>/dev/null
  [ -s "$work/a-sound.raw" ] || { echo 0; return; }
  sox -t raw -r 48000 -e signed -b 16 -c 1 "$work/a-sound.raw" -n stat 2>&1 |
    awk '/RMS +amplitude/ { print $3 }'
}
louder() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 > b + 0) }'; }

start_directory 31262
pA=40462
pB=40463
start_pulse a || fail "A's PulseAudio did not start"
start_pulse b || fail "B's PulseAudio did not start"
# B's microphone (its null sink's monitor) hears a 440 Hz tone.
sox -q -n -t raw -r 48000 -e signed -b 16 -c 2 - synth 120 sine 440 vol 0.5 |
  PULSE_SERVER="$pulse_b" pacat --playback --raw --rate=48000 --channels=2 --format=s16le \
    --device=tolva_null &
pids+=($!)

start_desktop b 640x480
DISPLAY=$display_b VQ_CAMERA_FAKE=1 PULSE_SERVER="$pulse_b" start b $pB 乙机
B=$(my_id b)
[ -n "$B" ] || { fail "B has no device ID"; exit 1; }
req b '{"op":"settings","set":{"password":"media-ui-pw-8","auth":"password","features":{"fwd":true}}}' >/dev/null
mkdir -m 700 "$work/a"
printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": %s,\n  "ui": {"lang": "en"},\n  "assistant": {"via": "%s", "token": "%s"}\n}\n' \
  "$server_port" "$server_fp" "$pA" "$B" "$TOKEN" >"$work/a/tolva.json"
start_desktop a 1280x800
DISPLAY=$display_a PULSE_SERVER="$pulse_a" start a $pA 甲机
A=$(my_id a)
prove_password a "$B" media-ui-pw-8
# B presents to A as a peer that proved A's password.
take_password a media-ui-pw-9
prove_password b "$A" media-ui-pw-9

# The scripted voice gateway behind B.
mkdir -p "$work/gw"
mkfifo "$work/gw.ctl"
"$testvoice" --dir "$work/gw" --token "$TOKEN" --control "$work/gw.ctl" >"$work/gw.out" 2>&1 &
pids+=($!)
exec 7<>"$work/gw.ctl"
gw() { echo "$1" >&7; }

TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library" start_app a "tolva://$B"
ui_wait "layer-$B" 60 >/dev/null || fail "no session page for B: $(tail -5 "$work/app-a.out")"
wait_for "$work/gw.out" listening 5 || fail "gateway did not start: $(cat "$work/gw.out")"

# ---- present: B shows A its camera; a floating window streams it until B stops
stamp "present"
python3 "$client" req "$work/b/tolva.sock" "{\"op\":\"present\",\"peer\":\"$A\",\"what\":\"camera\"}" \
  >"$work/present.out" 2>&1 &
present=$!
pids+=($present)
cam="present:$B:camera"
ui_wait "float-picture-$cam" 30 >/dev/null ||
  fail "no floating window for B's camera: $(cat "$work/present.out"; tail -5 "$work/app-a.out")"
live=0
ui_wait "float-picture-$cam" 1 >/dev/null && for i in 1 2 3 4 5 6; do
  s1=$(ui_region_sum "float-picture-$cam")
  sleep 1
  s2=$(ui_region_sum "float-picture-$cam")
  [ -n "$s1" ] && [ "$s1" != "$s2" ] && { live=1; break; }
done
[ "$live" = 1 ] || fail "the floating window's picture did not change in 1 s: $(text_of "float-msg-$cam")"
ui_shot media-float
if r=$(ui_wait "float-bar-$cam" 5); then
  set -- $r
  px=$(ui_pixel $(($1 + $3 * 3 / 5)) $(($2 + 3)))
  [ "$px" = "1C2430" ] || fail "title bar colour $px"
fi
kill "$present"
ui_gone "float-$cam" 20 || fail "the floating window stayed after B stopped presenting"

# ---- media links: the sheet, "screen" refused then shown, "listen" plays B's tone
stamp "media links"
ui_click session-media
ui_wait media-screen-switch 10 >/dev/null || fail "no media sheet"
ui_click media-screen-switch
ui_wait toast 15 >/dev/null || fail "no refusal for the screen without B's events"
text_has toast "没开界面，看不到" 5 || fail "screen refusal: '$(text_of toast)'"
text_has media-screen off 5 || fail "the screen switch turned on"
python3 "$client" first "$work/b/tolva.sock" '{"op":"events"}' 40 >"$work/b-events.out" 2>&1 &
pids+=($!)
wait_for "$work/b-events.out" '"ev":"hello"' 10 || fail "no events follower on B: $(cat "$work/b-events.out")"
ui_click media-screen-switch
text_has media-screen on 15 || fail "screen did not turn on: '$(text_of toast)'"
wait_for "$work/b-events.out" '"what":"screen"' 10 || fail "B published no present event: $(cat "$work/b-events.out")"
ui_click media-screen-switch
text_has media-screen off 5 || fail "screen did not turn off"
for i in $(seq 50); do
  [ "$(grep -c '"screen"' "$work/b-events.out")" -ge 2 ] && break
  sleep 0.2
done
grep '"screen"' "$work/b-events.out" | tail -1 | grep -q '"on":false' ||
  fail "B's offer was not withdrawn: $(grep screen "$work/b-events.out")"

quiet=$(a_loudness 2)
ui_click media-listen-switch
text_has media-listen on 15 || fail "listen did not turn on: '$(text_of toast)'"
ui_wait media-listen-sub 10 >/dev/null || fail "no byte count while listening"
b1=$(text_of media-listen-sub)
# A few tries: on a loaded machine the recorder may start late.
for i in 1 2 3; do
  loud=$(a_loudness 2)
  louder "$loud" 0.02 && break
done
b2=$(text_of media-listen-sub)
[ "$b1" != "$b2" ] || fail "the byte count did not rise: $b1"
louder "$loud" 0.02 || fail "A's speaker is silent while listening (RMS $loud, before $quiet)"
ui_shot media-sheet
echo "listen: $b1 → $b2, RMS $quiet → $loud"
ui_click media-listen-switch
text_has media-listen off 5 || fail "listen did not turn off"
# What was buffered plays out first.
for i in 1 2 3 4; do
  after=$(a_loudness 2)
  louder 0.01 "$after" && break
done
louder 0.01 "$after" || fail "A still plays B's tone after listen is off (RMS $after)"
# Their camera: a floating window over the sheet, whose own close button turns the switch off.
ui_click media-peer-cam-switch
ui_wait "float-picture-cam:$B" 15 >/dev/null || fail "no floating window for the camera switch"
text_has media-peer-cam on 5 || fail "the camera switch is off with its window open"
ui_click "float-close-cam:$B"
ui_gone "float-cam:$B" 5 || fail "the window's close button left it open"
text_has media-peer-cam off 5 || fail "the camera switch stayed on after its window closed"
xdotool key Escape
ui_gone media-sheet 5 || fail "the media sheet stayed open"

# ---- the assistant through B to the scripted gateway
stamp "assistant"
ui_click session-asst
text_has asst-chip Listening 30 || fail "the assistant is not listening: '$(text_of asst-chip)' '$(text_of asst-empty)'"
gw 'text {"type":"stt","text":"今天天气怎么样","session_id":"s1"}'
gw 'text {"type":"tts","state":"sentence_start","text":"晴，二十度","session_id":"s1"}'
text_has asst-line-1 "晴，二十度" 15 || fail "no transcript: '$(text_of asst-line-0)' '$(text_of asst-line-1)'"
text_has asst-line-0 "今天天气怎么样" 1 || fail "the transcript's first line: '$(text_of asst-line-0)'"
text_has asst-line-1 "Assistant：" 1 || fail "the bot's label: '$(text_of asst-line-1)'"
ui_shot assistant-sheet
# Hold to talk: the label changes while the button is held, and back when it is let go.
if r=$(ui_wait asst-talk 5); then
  set -- $r
  xdotool mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2)) mousedown 1
  text_has asst-talk "You are talking" 5 || fail "holding the talk button: '$(text_of asst-talk)'"
  text_has asst-chip "You are talking" 5 || fail "the chip while talking: '$(text_of asst-chip)'"
  xdotool mouseup 1
  text_has asst-talk "Hold to talk" 5 || fail "letting the talk button go: '$(text_of asst-talk)'"
fi
ui_click asst-stop
text_has asst-chip Off 5 || fail "the assistant did not turn off: '$(text_of asst-chip)'"
for i in $(seq 100); do
  tail -1 "$work/gw/messages.jsonl" | grep -q '"event":"end"' && break
  sleep 0.2
done
tail -1 "$work/gw/messages.jsonl" | grep -q '"event":"end"' ||
  fail "the gateway's connection did not end: $(tail -2 "$work/gw/messages.jsonl")"

qml_errors=$(grep -E 'qrc:/Tolva/(ui/Float|session/(Media|Assistant)Sheet).*(Error|Unable|loop)' "$work/app-a.out")
[ -z "$qml_errors" ] || fail "QML errors of the sheets or windows: $qml_errors"
ui_call '{"method":"quit"}'
echo "ui_media_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
exit $failed
