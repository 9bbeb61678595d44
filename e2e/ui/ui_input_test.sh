#!/usr/bin/env bash
# The desktop tab's input in a real window against real daemons: B's screen is covered by a
# window that logs what arrives; tolva-app with daemon A in its process streams B's screen, and
# a click at the picture's centre, typed keys, a wheel notch and a grabbed Super+D reach B; the
# toolbar's More menu open is shot for review.
set -u
ui_app="$1"
tolva="$2"
testdir="$3"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xvfb, openbox, trayer, xdotool, imagemagick" Xvfb openbox trayer xdotool import
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9 LANG=C.UTF-8
unset TOLVA_DIR TOLVA_FFI_LIB SPDLOG_LEVEL

started=$(date +%s.%N)
stamp() { echo "$(python3 -c "import time;print(round(time.time()-$started,1))") s: $*"; }
start_directory 31280
pB=40381
B=127.0.0.1:$pB

# ---- B: the host, its screen one logging window
start_desktop b 1280x720
# B's window manager would take the Super chords the host injects; the logger needs none.
kill "${pids[-2]}"
python3 "$here/x_key_logger.py" 1280 720 ff0000 pointer >"$work/keys.log" 2>"$work/keys.err" &
pids+=($!)
wait_for "$work/keys.log" '^ready$' 10 || fail "key logger: $(cat "$work/keys.err")"
TOLVA_ACTION_DRYRUN=power start b $pB 乙机
take_password b input-pw-28

# ---- A: the application, its daemon in its process
start_desktop a 1280x800
mkdir -m 700 "$work/a"
printf '{\n  "server": "127.0.0.1:31280",\n  "server_fp": "%s",\n  "port": 40380\n}\n' \
  "$server_fp" >"$work/a/tolva.json"
TOLVA_DIR="$work/a" QT_QUICK_BACKEND=software start_app a
ui_wait peer-id 90 >/dev/null || fail "no connect box: $(tail -5 "$work/app-a.out")"
# The prompt comes once A's daemon reached B through the directory: on a loaded host well after
# the window shows.
ui_fill peer-id "$B"
ui_wait password-field 120 >/dev/null || fail "no password prompt: $(tail -5 "$work/app-a.out")"
ui_password password-field "input-pw-28" 30 || fail "the right password left the prompt open"
r=$(ui_wait desk-picture 60) || fail "no picture: $(tail -5 "$work/app-a.out")"
set -- $r

# Lines of B's log after line N that match a pattern, one line.
since() { tail -n +"$(($1 + 1))" "$work/keys.log" | grep -E "$2" | paste -sd ' ' -; }
wait_since() {  # N PATTERN WANT SECS: the matching lines after line N become WANT
  local end=$((SECONDS + $4))
  while [ $SECONDS -lt $end ]; do
    [ "$(since "$1" "$2")" = "$3" ] && return 0
    sleep 0.1
  done
  return 1
}
lines() { wc -l <"$work/keys.log"; }
more() {  # ENTRY: opens the More menu and chooses the entry
  ui_click desk-more
  ui_wait "$1" 10 >/dev/null || { ui_click desk-more; ui_wait "$1" 30 >/dev/null; } || return 1
  ui_click "$1"
}

stamp "the stream"
# ---- a click at the picture's centre puts B's pointer at its centre
n=$(lines)
xdotool mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
wait_since "$n" '^button' "button 1 press button 1 release" 60 ||
  fail "the click did not reach B: $(since "$n" '^button')"
eval "$(DISPLAY=$display_b xdotool getmouselocation --shell)"
[ "$X" -ge 639 ] && [ "$X" -le 641 ] && [ "$Y" -ge 359 ] && [ "$Y" -le 361 ] ||
  fail "B's pointer is at $X,$Y, not at its centre"

stamp "keys"
# ---- typed keys, a wheel notch and a grabbed Super+D
n=$(lines)
xdotool type --delay 50 ab
wait_since "$n" '^(press|release)' "press a release a press b release b" 60 ||
  fail "'ab' did not reach B: $(since "$n" '^(press|release)')"
n=$(lines)
xdotool click 5
wait_since "$n" '^button' "button 5 press button 5 release" 60 ||
  fail "the wheel notch did not reach B: $(since "$n" '^button')"
n=$(lines)
xdotool key super+d
wait_since "$n" '^press' "press Super_L press d" 60 &&
  wait_since "$n" '^release' "release Super_L release d" 30 ||
  fail "Super+D did not reach B: $(since "$n" '^(press|release)') $(grep -c '"key_grab"' "$work/win-a.log") $(grep -c grab_key "$work/win-a.log") $(grep '"key_grab"' "$work/win-a.log" | tail -3)"
[ -n "$(xdotool search --onlyvisible --name '^tolva$')" ] ||
  fail "A's window was unmapped by Super+D"

stamp "menus"
# ---- the More menu, open
# A click that a busy window missed is given once more.
ui_click desk-more
ui_wait desk-note 10 >/dev/null || { ui_click desk-more; ui_wait desk-note 30 >/dev/null; } ||
  fail "no More menu"
ui_shot input-more-menu
xdotool key Escape
ui_gone desk-note 10 || fail "the More menu stayed open"
ui_click desk-scale
ui_wait desk-scale-fit 10 >/dev/null || fail "no Scaling menu"
ui_shot input-scale-menu
xdotool key Escape
ui_gone desk-scale-fit 10 || fail "the Scaling menu stayed open"

stamp "actions"
# ---- a confirmed lock (B only rehearses it), privacy mode's refusal, a recording
more desk-lock || fail "no lock entry"
ui_wait confirm-yes 10 >/dev/null || fail "no lock confirmation"
ui_shot input-confirm
ui_click confirm-yes
ui_toast has "Lock screen：演习：会调 LockWorkStation" 30 >/dev/null || fail "lock toast: '$(text_of toast)'"
more desk-privacy || fail "no privacy entry"
ui_toast has "Privacy mode (their screen goes black)：X 服务器没有 DPMS 扩展，隐私黑屏做不了（关不了本机显示器）" 30 >/dev/null ||
  fail "privacy toast: '$(text_of toast)'"
ui_click desk-quality
ui_wait desk-codec-h264 10 >/dev/null || fail "no codec entries in the quality menu"
ui_click desk-codec-h264
text_has desk-status "H.264" 60 || fail "the stream did not turn to H.264: '$(text_of desk-status)'"
ui_click desk-record
ui_toast has ".mp4" 30 >/dev/null || fail "no recording toast: '$(text_of toast)'"
r=$(ui_wait desk-picture 5) && set -- $r
for i in 1 2 3 4 5 6 7 8; do xdotool mousemove $(($1 + 100 + i * 40)) $(($2 + 100)); sleep 0.2; done
ui_click desk-record
saved=$(ui_toast has "frames" 60) || fail "no saved toast: '$(text_of toast)'"
rec=$(sed -e 's/^[^：]*：//' -e 's/（.*$//' <<<"$saved")
probe=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 "$rec" 2>&1)
[ "$probe" = "h264,1280,720" ] || fail "the recording $rec is '$probe'"
case "$rec" in */Downloads/tolva-*.mp4) rm -f "$rec" ;; esac

stamp "relative mouse"
# ---- relative mouse: the pointer locks, raw motion moves B's pointer, Ctrl+Alt+Shift leaves
ui_click desk-input
ui_wait desk-relative 10 >/dev/null || fail "no relative entry in the input menu"
ui_click desk-relative
wait_for "$work/win-a.log" '"method":"pointer_lock","arg":{"on":true.*"reply":true' 30 ||
  fail "the pointer did not lock: $(grep pointer_lock "$work/win-a.log")"
ui_wait desk-relative-hint 10 >/dev/null || fail "no relative-mode hint"
cursor_is hidden || fail "the cursor shows in relative mode"
eval "$(DISPLAY=$display_b xdotool getmouselocation --shell)"
x0=$X
xdotool mousemove_relative 10 0
end=$((SECONDS + 30))
while [ $SECONDS -lt $end ]; do
  eval "$(DISPLAY=$display_b xdotool getmouselocation --shell)"
  [ "$X" -ne "$x0" ] && break
  sleep 0.1
done
[ "$X" -eq $((x0 + 10)) ] || fail "relative motion of 10 moved B's pointer from $x0 to $X"
xdotool key ctrl+alt+shift
wait_for "$work/win-a.log" '"method":"pointer_lock","arg":{"on":false' 30 ||
  fail "Ctrl+Alt+Shift did not release the pointer: $(grep pointer_lock "$work/win-a.log")"
ui_gone desk-relative-hint 10 || fail "the relative-mode hint stayed"
cursor_is shown || fail "the cursor stayed hidden after relative mode"

stamp "dialogs"
# ---- the note, the custom quality, a custom scale of 200 % with its scroll bars, back to fit
more desk-note || fail "no note entry"
ui_type note-field "rack 2"
ui_click note-save
ui_gone note-field 10 || fail "the note dialog stayed open"
more desk-note || fail "no note entry the second time"
text_has note-field "rack 2" 10 || fail "the note was not kept: '$(text_of note-field)'"
xdotool key Escape
ui_gone note-field 10 || fail "the note dialog stayed open after Escape"
ui_click desk-quality
ui_wait desk-q-custom 10 >/dev/null || fail "no custom quality entry"
ui_click desk-q-custom
ui_wait q-ok 10 >/dev/null || fail "no custom-quality dialog"
ui_shot input-quality-dialog
ui_click q-ok
ui_gone q-ok 10 || fail "the custom-quality dialog stayed open"
ui_click desk-scale
ui_wait desk-scale-custom 10 >/dev/null || fail "no custom scale entry"
ui_click desk-scale-custom
ui_click scale-200
ui_click scale-ok
ui_wait desk-hbar 10 >/dev/null && ui_wait desk-vbar 10 >/dev/null ||
  fail "no scroll bars at 200 %"
r0=$(ui_wait desk-picture 5)
r=$(ui_wait desk-hbar 5) && set -- $r && xdotool mousemove $(($1 + $3 - 4)) $(($2 + $4 / 2)) click 1
end=$((SECONDS + 30))
while [ $SECONDS -lt $end ] && [ "$(ui_wait desk-picture 1)" = "$r0" ]; do sleep 0.1; done
[ "$(ui_wait desk-picture 1)" != "$r0" ] || fail "a tap on the bar did not scroll: $r0"
ui_shot input-scroll-bars
ui_click desk-scale
ui_wait desk-scale-fit 10 >/dev/null || fail "no Scaling menu"
ui_click desk-scale-fit
ui_gone desk-hbar 10 || fail "the scroll bar stayed in fit mode"

stamp "full screen"
# ---- full screen: the bar, its handle after 3 s, and back
ui_click session-fullscreen
ui_wait desk-fullbar 10 >/dev/null || fail "no full-screen bar"
ui_wait fullbar 10 >/dev/null || fail "the full-screen bar is not shown at first"
xdotool mousemove 640 700
ui_shot input-fullbar
ui_wait fullbar-handle 30 >/dev/null || fail "the bar did not become its handle"
ui_gone fullbar 10 || fail "the bar stayed beside its handle"
stamp "handle"
ui_shot input-fullbar-handle
r=$(ui_wait fullbar-handle 5) && set -- $r && xdotool mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2))
ui_wait fullscreen-exit 10 >/dev/null || fail "the pointer on the handle did not bring the bar back"
ui_click fullscreen-exit
ui_gone desk-fullbar 10 || fail "leaving full screen kept the bar"
echo "input: $(since 0 '^button' | wc -w) button words, $(since 0 '^press' | wc -w) press words"

ui_call '{"method":"quit"}'
wait_gone 60 "$app_a" || fail "the window with its daemon did not quit"
stamp "ui_input_e2e"
exit $failed
