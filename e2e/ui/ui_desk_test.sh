#!/usr/bin/env bash
# The desktop tab in a real window against real daemons: daemon B shows a private red screen with
# a repainted corner; tolva-app with daemon A in its process opens B's session, asks for B's
# password (a wrong one again, with B's reason), streams the live red picture, says when B goes
# away, and a separate desktop window (OpenGL through llvmpipe, as the user forces it) streams
# B's display through A's socket.
set -u
ui_app="$1"
tolva="$2"
testdir="$3"
drive="$4"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xvfb, openbox, trayer, xdotool, imagemagick" Xvfb openbox trayer xdotool import
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9 LANG=C.UTF-8
unset TOLVA_DIR TOLVA_FFI_LIB SPDLOG_LEVEL

started=$(date +%s.%N)
start_directory 31270
pB=40371
B=127.0.0.1:$pB

# ---- B: the host, a red screen with a corner that keeps changing
start_desktop b 1280x720
xsetroot -solid red || fail "xsetroot"
"$drive" paint &
pids+=($!)
start b $pB 乙机
take_password b desk-pw-27

# ---- A: the application, its daemon in its process
start_desktop a 1280x800
mkdir -m 700 "$work/a"
printf '{\n  "server": "127.0.0.1:31270",\n  "server_fp": "%s",\n  "port": 40370\n}\n' \
  "$server_fp" >"$work/a/tolva.json"
TOLVA_DIR="$work/a" QT_QUICK_BACKEND=software start_app a
ui_wait peer-id 90 >/dev/null || fail "no connect box: $(tail -5 "$work/app-a.out")"

stamp() { echo "$(python3 -c "import time;print(round(time.time()-$started,1))") s: $*"; }

# A checksum of the picture's top-left 32×32 corner (the repainted square of B's screen) in a
# screenshot.
picture_rect() { ui_wait desk-picture 10; }
corner_sum() {
  local r
  r=$(picture_rect) || return 1
  set -- $r
  import -window root -crop "$(($3 * 32 / 1280 + 1))x$(($4 * 32 / 720 + 1))+$1+$2" -depth 8 rgb:- |
    md5sum | cut -c1-12
}
corner_live() {  # two screenshots 1 s apart differ in the corner (a few tries on a slow host)
  local a b i
  for i in 1 2 3; do
    a=$(corner_sum)
    sleep 1
    b=$(corner_sum)
    [ -n "$a" ] && [ "$a" != "$b" ] && return 0
  done
  return 1
}

# ---- the session asks for B's password; a wrong one asks again with B's reason
stamp "the session asks"
ui_type peer-id "$B"
xdotool key Return
ui_wait password-field 30 >/dev/null || fail "no password prompt: $(tail -5 "$work/app-a.out")"
ui_shot desk-password
ui_type password-field "wrong-pw-1"
xdotool key Return
text_has password-error "(Type it with English input" 20 ||
  fail "no wrong-password hint: '$(text_of password-error)'"
why=$(text_of password-error)
case "$why" in
  *密码*) ;;
  *) fail "the prompt does not give B's reason: '$why'" ;;
esac
ui_shot desk-password-wrong
ui_type password-field "desk-pw-27"
xdotool key Return
ui_gone password-field 20 || fail "the right password left the prompt open"

# ---- the stream: red at the centre, the corner live
stamp "the stream"
centre_red 10 || fail "the video's centre is not red: $(text_of desk-status)"
corner_live || fail "the painted corner did not change in 1 s"
text_has desk-status "fps" 5 || fail "no status text: '$(text_of desk-status)'"
ui_shot desk-streaming
echo "status: $(text_of desk-status)"

# The display B's session shows, as its displays record names it.
display_id=$(text_of desk-picture | cut -d' ' -f1)
[ -n "$display_id" ] || fail "no display ID from B's displays record"

# ---- B goes away: the stream says it ended
stamp "B goes away"
kill "$pid_b"
wait "$pid_b" 2>/dev/null
text_has desk-status "Stream ended" 30 || fail "no 'Stream ended': '$(text_of desk-status)'"
ui_shot desk-ended
ui_click desk-stop
ui_wait desk-start 10 >/dev/null || fail "stop did not return to the idle screen"

# ---- a separate window for B's display, OpenGL through llvmpipe, through A's socket
stamp "a separate window"
DISPLAY=$display_b start b $pB 乙机
DISPLAY=$display_a QSG_INFO=1 QSG_RHI_BACKEND=opengl start_app w --desk "$B" --display "@$display_id" --dir "$work/a" --title "T 乙机"
# A search fails outright when a window it looks at goes meanwhile (the other app's popups):
# only a search that finds the window counts.
titled=
for i in $(seq 300); do
  xdotool search --name '^T 乙机$' >/dev/null 2>&1 && { titled=1; break; }
  sleep 0.2
done
[ -n "$titled" ] || fail "no window titled 'T 乙机'"
centre_red 20 || fail "the separate window's centre is not red: '$(text_of desk-status)' $(tail -5 "$work/app-w.out")"
corner_live || fail "the separate window's corner did not change in 1 s"
ui_shot desk-window
grep -q "renderer as Qt's variables say" "$work/app-w.out" ||
  fail "the user's renderer was not kept: $(head -3 "$work/app-w.out")"
grep -qi 'backend.*opengl\|GL_RENDERER' "$work/app-w.out" ||
  fail "the separate window did not draw with OpenGL: $(head -5 "$work/app-w.out")"
grep -i -m2 'renderer\|backend' "$work/app-w.out"
echo "window: $(text_of desk-status)"

# Both programs end as their users end them: the window closes, the main one quits.
ui_call '{"method":"quit"}'
wait_gone 20 "$app_w" || fail "the separate window did not close"
ui_use a
ui_call '{"method":"quit"}'
wait_gone 30 "$app_a" || fail "the main window with its daemon did not quit"

echo "ui_desk_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
exit $failed
