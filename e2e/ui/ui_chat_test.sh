#!/usr/bin/env bash
# The chat of a desktop session in real windows: A is tolva-app with its daemon in its process,
# viewing B on a screen of its own. With B a daemon without interface, A's line comes back as not
# seen; with B tolva-app and its daemon in its process, A's line (blanks alone not sent, the rest
# trimmed) opens B's floating window with it, B's home page reopens a closed one, B's answers
# show in A's panel or raise A's chat badge while the panel is closed, and A stopping shows "They
# disconnected" on B.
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
export QT_QUICK_BACKEND=software
unset TOLVA_DIR TOLVA_FFI_LIB SPDLOG_LEVEL

started=$(date +%s.%N)
start_directory 31290
pA=40390
pB=40391

# Until the control's text is exactly TEXT.
text_is() { ui_wait "$@" >/dev/null; }  # ID TEXT SECS
on_b() { export DISPLAY=$display_b; ui_use b; }
on_a() { export DISPLAY=$display_a; ui_use a; }

# Opens A's chat panel once the toolbar stands still (its buttons move when the host's
# configuration arrives).
open_panel() {
  ui_steady desk-chat 20 || return 1
  ui_click desk-chat
  ui_wait desk-chat-panel 10 >/dev/null
}

# ---- B first a daemon without interface, on its own screen
start_desktop b 1300x800
start b $pB 乙机
B=$(my_id b)
[ -n "$B" ] || { fail "B has no device ID"; exit 1; }
take_password b chat-pw-29

# ---- A: the application with its daemon, viewing B
start_desktop a 1300x800
write_config a $pA
COMPUTERNAME=甲机 TOLVA_DIR="$work/a" start_app a
ui_wait peer-id 90 >/dev/null || fail "A shows no home page: $(tail -5 "$work/app-a.out")"
A=$(my_id a)
[ -n "$A" ] || { fail "A has no device ID"; exit 1; }
prove_password a "$B" chat-pw-29
stamp "A views B's daemon"
ui_type peer-id "$B"
xdotool key Return
ui_wait desk-picture 60 >/dev/null || fail "no picture of B: $(tail -5 "$work/app-a.out")"
open_panel || fail "no chat panel on A"
text_is desk-chat-panel-title "Chat with 乙机" 5 || fail "A's title: '$(text_of desk-chat-panel-title)'"
text_is desk-chat-panel-empty "No messages yet" 5 || fail "A's empty panel: '$(text_of desk-chat-panel-empty)'"
ui_type chat-input "anyone there"
xdotool key Return
text_is desk-chat-panel "$(printf 'anyone there\nNot seen by the other side（乙机 没开界面，看不到）')" 20 ||
  fail "A's panel without B's interface: '$(text_of desk-chat-panel)'"
ui_shot chat-a-not-seen
ui_click desk-stop
ui_wait desk-start 10 >/dev/null || fail "stop did not return to the idle screen"

# ---- B now the application with its daemon in its process
stamp "B's application"
kill "$pid_b"
wait "$pid_b" 2>/dev/null
on_b
COMPUTERNAME=乙机 TOLVA_DIR="$work/b" start_app b
ui_wait peer-id 90 >/dev/null || fail "B shows no home page: $(tail -5 "$work/app-b.out")"
on_a
ui_click desk-start
ui_wait desk-picture 60 >/dev/null || fail "no picture of B's application: $(text_of desk-video-state)"
ui_wait desk-chat-panel 10 >/dev/null || fail "the panel did not stay open"

# ---- blanks stay in the field, the line goes trimmed
ui_type chat-input "   "
xdotool key Return
text_is chat-input "   " 5 || fail "blanks left the field: '$(text_of chat-input)'"
xdotool type --delay 20 "hello from A  "
xdotool key Return
text_is chat-input "" 5 || fail "the field kept '$(text_of chat-input)'"
before=$(printf 'anyone there\nNot seen by the other side（乙机 没开界面，看不到）')
text_is desk-chat-panel "$before"$'\n'"hello from A" 5 || fail "A's panel: '$(text_of desk-chat-panel)'"

# ---- B's window opens with the line, 16 px from the corner; the active row offers the chat
stamp "B's window"
on_b
ui_wait "host-chat-$A" 20 >/dev/null || fail "no chat window for A on B: $(tail -5 "$work/app-b.out")"
text_is "host-chat-$A" "hello from A" 5 || fail "B's window: '$(text_of "host-chat-$A")'"
text_is "host-chat-$A-title" "Chat with 甲机" 5 || fail "B's title: '$(text_of "host-chat-$A-title")'"
if r=$(ui_wait "host-chat-$A" 5) && w=$(ui_wait root 5); then
  set -- $r $w
  # The panel lies 1 px inside its 320×380 window.
  [ $(($5 + $7 - $1 - $3)) = 17 ] && [ $(($6 + $8 - $2 - $4)) = 17 ] && [ "$3x$4" = 318x378 ] ||
    fail "B's window at $r in a root at $w"
else
  fail "no window or root in B's map"
fi
ui_wait "host-chat-open-$A" 10 >/dev/null || fail "B's active row has no chat button for A"
ui_type chat-input "reply from B"
xdotool key Return
text_is "host-chat-$A" "$(printf 'hello from A\nreply from B')" 10 ||
  fail "B's window after its answer: '$(text_of "host-chat-$A")'"

on_a
text_is desk-chat-panel "$before"$'\n'"$(printf 'hello from A\nreply from B')" 20 ||
  fail "A's panel after B's answer: '$(text_of desk-chat-panel)'"
ui_shot chat-a
on_b
ui_shot chat-b

# ---- with A's panel closed, B's next line raises the badge; opening reads it
on_a
ui_close desk-chat-panel-close desk-chat-panel 10 || fail "A's panel did not close"
# B closes its window; the active row's chat button opens it again with the lines kept.
on_b
ui_close "host-chat-$A-close" "host-chat-$A" 10 || fail "B's window did not close"
ui_click "host-chat-open-$A"
text_is "host-chat-$A" "$(printf 'hello from A\nreply from B')" 10 ||
  fail "B's window opened again: '$(text_of "host-chat-$A")'"
ui_click chat-input
xdotool type --delay 20 "second from B"
xdotool key Return
on_a
ui_wait desk-chat-badge 1 20 >/dev/null || fail "A's badge: '$(text_of desk-chat-badge)'"
open_panel || fail "A's panel did not open again"
ui_gone desk-chat-badge 5 || fail "the badge stayed after opening"
text_has desk-chat-panel "second from B" 5 || fail "A's panel lacks B's line: '$(text_of desk-chat-panel)'"

# ---- A stops: B's window says so and the row's chat button goes
stamp "A stops"
ui_click desk-stop
ui_wait desk-start 10 >/dev/null || fail "stop did not return to the idle screen"
on_b
text_has "host-chat-$A" "They disconnected" 20 || fail "B's window after A stopped: '$(text_of "host-chat-$A")'"
ui_gone "host-chat-open-$A" 10 || fail "B's row still offers the chat"
ui_shot chat-b-left

ui_call '{"method":"quit"}'
wait_gone 30 "$app_b" || fail "B's application did not quit"
on_a
ui_call '{"method":"quit"}'
wait_gone 30 "$app_a" || fail "A's application did not quit"

echo "ui_chat_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
if [ "$failed" != 0 ]; then
  for n in a b; do
    echo "---- app $n"
    tail -20 "$work/app-$n.out"
  done
fi
exit $failed
