#!/usr/bin/env bash
# A desktop peer that dies and comes back, in a real window against real daemons: tolva-app
# (daemon A in its process, its renderer chosen for a display without a GPU) streams B's red
# screen; B's daemon is killed outright: within seconds the tab says nothing comes, once the
# connection gives up it shows the connection's own error and tries again with growing waits;
# B starts again and the picture comes back by itself, without a password.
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
unset TOLVA_DIR TOLVA_FFI_LIB SPDLOG_LEVEL QT_QUICK_BACKEND QSG_RHI_BACKEND

started=$(date +%s.%N)
start_directory 31290
pB=40391
B=127.0.0.1:$pB

# ---- B: the host, a red screen with a corner that keeps changing
start_desktop b 1280x720
xsetroot -solid red || fail "xsetroot"
"$drive" paint &
pids+=($!)
start b $pB 乙机
take_password b desk-pw-31

# ---- A: the application, its daemon in its process, the renderer its own choice
start_desktop a 1280x800
mkdir -m 700 "$work/a"
printf '{\n  "server": "127.0.0.1:31290",\n  "server_fp": "%s",\n  "port": 40390\n}\n' \
  "$server_fp" >"$work/a/tolva.json"
TOLVA_DIR="$work/a" start_app a
ui_wait peer-id 90 >/dev/null || fail "no connect box: $(tail -5 "$work/app-a.out")"
grep -m1 'renderer' "$work/app-a.out"
grep -q 'software renderer (OpenGL: llvmpipe' "$work/app-a.out" ||
  fail "llvmpipe did not choose the software renderer: $(grep -m1 renderer "$work/app-a.out")"

corner_sum() {
  local r
  r=$(ui_wait desk-picture 10) || return 1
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

# ---- the stream, after B's password
stamp "the session"
ui_type peer-id "$B"
xdotool key Return
ui_wait password-field 30 >/dev/null || fail "no password prompt: $(tail -5 "$work/app-a.out")"
ui_type password-field "desk-pw-31"
xdotool key Return
ui_gone password-field 20 || fail "the password left the prompt open"
centre_red 20 || fail "the video's centre is not red: $(text_of desk-status)"
corner_live || fail "the painted corner did not change in 1 s"
echo "status: $(text_of desk-status)"

# ---- B's daemon dies without a word
stamp "B is killed"
kill -9 "$pid_b"
wait "$pid_b" 2>/dev/null
text_has desk-status "nothing from the peer for" 10 ||
  fail "the tab did not say that nothing comes: '$(text_of desk-status)'"
stamp "quiet: $(text_of desk-status)"
ui_shot reconnect-quiet
ui_match desk-status "Stream ended：.*reconnecting in [0-9]+ s" 90 ||
  fail "no end with a next try: '$(text_of desk-status)'"
ended=$(text_of desk-status)
stamp "ended: $ended"
case "$ended" in
  *对方把画面关了*) fail "the end is told as the host closing the picture: '$ended'" ;;
  *"Stream ended：  ·  "*) fail "the end gives no reason: '$ended'" ;;
esac
ui_shot reconnect-waiting
text_has desk-link-text "reconnecting in" 10 || text_has desk-link-text "Reconnecting" 10 ||
  fail "the picture does not say it reconnects: '$(text_of desk-link-text)'"
# With B away every try fails, and the waits grow.
wait_for "$work/app-a.out" "第 2 次重连" 60 || fail "no second try: $(tail -3 "$work/app-a.out")"
ui_match desk-status "Reconnecting…|reconnecting in" 10 || fail "no reconnecting state"
ui_shot reconnect-trying

# ---- B comes back: the picture returns by itself
stamp "B is back"
DISPLAY=$display_b start b $pB 乙机
centre_red 90 || fail "the picture did not come back: '$(text_of desk-status)'"
corner_live || fail "the picture came back but stands still"
ui_gone desk-link 20 || fail "the reconnect notice stayed: '$(text_of desk-link-text)'"
ui_gone password-field 1 || fail "coming back asked for the password again"
stamp "back: $(text_of desk-status)"
grep -o '第 [0-9]* 次重连' "$work/app-a.out" | tail -1
ui_shot reconnect-back

ui_call '{"method":"quit"}'
wait_gone 30 "$app_a" || fail "the main window with its daemon did not quit"
[ "$gone_rc" = 0 ] || fail "the main window ended with $gone_rc: $(tail -5 "$work/app-a.out")"
echo "ui_reconnect_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
exit $failed
