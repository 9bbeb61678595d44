#!/usr/bin/env bash
# The window program in a real window under Xvfb with openbox and a tray: start-up (booting,
# the shell at 1280 and at 700 wide, a boot error, Chinese texts), one main instance with the
# hand-off of later command lines (a link, a hidden hand-off, a desk window beside it, TOLVA_DIR
# instances), the close prompt and the tray, full screen, the pointer lock and the keyboard
# grab, the tray's quit with the stand-in library and with the real one and its daemon.
set -u
ui_app="$1"
stub="$2"
testdir="$3"
here="$(dirname "$0")/.."

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9 LANG=C.UTF-8
unset TOLVA_DIR QT_QUICK_BACKEND

# A stand-in daemon: answering after a few status polls (the booting screen shows meanwhile),
# events held open, settings kept.
stub_script() {  # FILE DIR LANG SERVICE [START]
  python3 - "$@" <<'PY'
import json, sys
path, folder, lang, service = sys.argv[1:5]
start = json.loads(sys.argv[5]) if len(sys.argv) > 5 else {"code": 1}
status = {"ok": True, "server": {"id": "987654321", "connected": True}, "name": "本机",
          "peers": [], "lan": []}
json.dump({"default_dir": folder, "service": int(service), "start": start,
           "daemon": service == "1",
           "service_ctl": {"code": -1, "text": "服务停不下来：拒绝访问"},
           "settings": {"ui": {"lang": lang}},
           "ops": {"status": [{"$none": True}] * 8 + [status],
                   "settings": {"$settings": True},
                   "events": {"$frames": [{"ok": True}, {"ev": "hello"}], "$hold": True},
                   "known": {"ok": True, "peers": []}}}, open(path, "w"))
PY
}

visible_tolva() {  # the visible windows named tolva
  xdotool search --onlyvisible --name '^tolva$' 2>/dev/null
}

geometry_of() {  # WINDOW: "x y w h" of its client area
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
    /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}'
}

# The window channel's log lines of a method from the program to the interface, as compact JSON
# argument values.
sent_args() {  # METHOD
  ui_log "$1" to_app | python3 -c 'import json,sys
for l in sys.stdin: print(json.dumps(json.loads(l)["arg"], separators=(",",":")))'
}

replied() {  # METHOD: the replies of the program to that call, one per line
  ui_log "$1" from_app | python3 -c 'import json,sys
for l in sys.stdin: print(json.dumps(json.loads(l)["reply"], separators=(",",":")))'
}

wait_line() {  # SECS COMMAND…: true once the command prints a line
  local secs=$1 i
  shift
  for i in $(seq $((secs * 10))); do
    [ -n "$("$@")" ] && return 0
    sleep 0.1
  done
  return 1
}

focus_app() {  # WINDOW: a click on the page gives it the focus
  local end=$((SECONDS + 30))
  xdotool mousemove 700 400 click 1
  while [ $SECONDS -lt $end ]; do
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && return 0
    xdotool windowactivate "$1" 2>/dev/null
    sleep 0.1
  done
  fail "window $1 does not take the focus"
}

tray_quit() {  # the tray menu's last entry, through the keyboard
  local tx ty tw th
  read -r tx ty tw th < <(python3 -c 'import json,sys; t=json.load(open(sys.argv[1]))["tray"]; print(t["x"],t["y"],t["w"],t["h"])' "$ui_map")
  local before i
  before=$(xdotool search --onlyvisible --class '^tolva$' 2>/dev/null | sort)
  xdotool mousemove $((tx + tw / 2)) $((ty + th / 2)) click 3
  # The menu is a window of its own: wait until it shows.
  local end=$((SECONDS + 30))
  while [ $SECONDS -lt $end ]; do
    [ "$(xdotool search --onlyvisible --class '^tolva$' 2>/dev/null | sort)" != "$before" ] && break
    sleep 0.1
  done
  sleep 0.2
  xdotool key Up Return
}

started=$(date +%s.%N)
start_desktop a 1600x900

# ---- A: the main instance, OpenGL as users get it
mkdir -m 700 "$work/a-dir"
stub_script "$work/stub-a.json" "$work/a-dir" en 0
export TOLVA_FFI_LIB="$stub" TOLVA_TEST_STUB_SCRIPT="$work/stub-a.json" \
  TOLVA_TEST_STUB_LOG="$work/stub-a.log"
start_app a
ui_wait booting-text "Starting the daemon…" 60 >/dev/null || fail "no booting screen: $(cat "$work/app-a.out")"
ui_shot shell-booting
ui_wait nav-rail 90 >/dev/null || fail "no shell: $(cat "$work/app-a.out")"
win=$(visible_tolva | head -1)
[ -n "$win" ] || fail "no visible window"
# Its frame at (10, 10), the view 1280x720 inside it.
opened=$(geometry_of "$win")
[ "$(echo "$opened" | cut -d' ' -f3-)" = "1280 720" ] || fail "window at $opened"
read -r fl _ ft _ < <(xprop -id "$win" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ,)
[ "$(echo "$opened" | cut -d' ' -f1-2)" = "$((10 + ${fl:-0})) $((10 + ${ft:-0}))" ] ||
  fail "window at $opened with a frame of ${fl:-?} ${ft:-?}"
[ "$(ui_wait root 1)" = "$opened" ] || fail "map of the root: $(ui_wait root 1)"
ui_wait tray 30 >/dev/null || fail "no tray icon in the map"
ui_shot shell-1280

# A second instance with a link hands it over and ends; the first opens its session.
ui_use a2
"$ui_app" tolva://123456789 >"$work/app-a2.out" 2>&1 &
second=$!
wait_gone 60 "$second" || fail "the second instance is still running"
[ "${gone_rc:-1}" = 0 ] || fail "second instance ended with ${gone_rc:-}: $(cat "$work/app-a2.out")"
ui_use a
# A device never connected to: the link opens once the question is answered.
ui_wait link-ask-text 30 >/dev/null || fail "no question before the link to 123 456 789"
text_has link-ask-text "123 456 789" 20 || fail "the question reads '$(text_of link-ask-text)'"
ui_close link-open link-open 20 || fail "Open left the question"
ui_wait strip-123456789 "123 456 789" 30 >/dev/null || fail "no strip tab for the handed link"
ui_wait layer-123456789 20 >/dev/null || fail "the session's layer is not shown"
ui_shot shell-strip
# The selected Home tab's icon is drawn in the theme's accent.
ui_click strip-home
accent=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["theme"]["text"][1:])' "$ui_map")
read -r ix iy iw ih < <(ui_wait strip-home-icon 20)
# Until the selection is drawn.
end=$((SECONDS + 30))
while :; do
  got=$(ui_pixel $((ix + iw / 2)) $((iy + ih - 3)))
  python3 - "$accent" "$got" <<'PY' && break
import sys
a, g = (bytes.fromhex(v) for v in sys.argv[1:3])
sys.exit(0 if all(abs(x - y) <= 3 for x, y in zip(a, g)) else 1)
PY
  [ $SECONDS -lt $end ] || { fail "accent pixel $got, theme $accent"; break; }
  sleep 0.2
done

# A hidden hand-off with a link: queued, "pending" sent, nothing shown.
ui_call '{"method":"hide"}'
wait_line 30 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^tolva$')\" ] && echo hidden" ||
  fail "hide left the window shown"
"$ui_app" --hidden tolva://connection/new/555000111 >/dev/null 2>&1
[ $? = 0 ] || fail "hidden hand-off not taken"
[ "$(sent_args pending | wc -l)" = 2 ] || fail "pending sent $(sent_args pending | wc -l) times"
ui_use a
sleep 0.5
[ -z "$(visible_tolva)" ] || fail "a hidden hand-off showed the window"
ui_call '{"method":"present"}'
wait_line 30 visible_tolva || fail "present did not show the window"
ui_close link-open link-open 20 || fail "Open left the hidden hand-off's question"
ui_wait strip-555000111 30 >/dev/null || fail "the hidden hand-off's link did not open"

# A desk window runs beside it, without a tray; its close button ends it.
TOLVA_TEST_STUB_LOG="$work/stub-desk.log" start_app desk --desk 555000111 --display @1 --title 远程桌面
ui_wait desk-root 90 >/dev/null || fail "no desk window: $(cat "$work/app-desk.out")"
sleep 0.5
python3 -c 'import json,sys; sys.exit("tray" in json.load(open(sys.argv[1])))' "$ui_map" ||
  fail "the desk window has a tray icon"
deskwin=$(xdotool search --onlyvisible --name '^远程桌面$' | head -1)
[ -n "$deskwin" ] || fail "the desk window's title is not its --title"
focus_app "$deskwin"
xdotool key alt+F4
wait_gone 60 "$app_desk" || fail "the desk window's close did not end it"
[ "${gone_rc:-1}" = 0 ] || fail "desk instance ended with ${gone_rc:-}"

# With TOLVA_DIR set an instance is a main instance of its own: here one whose daemon cannot
# start, so its shell shows the boot error.
mkdir -m 700 "$work/c-dir"
stub_script "$work/stub-c.json" "$work/c-dir" en 0 '{"code": -1, "text": "端口 40390 被占用"}'
TOLVA_DIR="$work/c-dir" TOLVA_TEST_STUB_SCRIPT="$work/stub-c.json" QT_QUICK_BACKEND=software \
  TOLVA_TEST_STUB_LOG="$work/stub-c.log" \
  start_app c
ui_wait boot-error "端口 40390 被占用" 90 >/dev/null || fail "no boot error: $(cat "$work/app-c.out")"
ui_wait retry "Retry" 20 >/dev/null || fail "no retry button"
ui_shot shell-boot-error
kill -0 "$app_c" 2>/dev/null || fail "the TOLVA_DIR instance ended"
kill "$app_c"
wait_gone 60 "$app_c" || fail "the TOLVA_DIR instance did not end on SIGTERM"
ui_use a

# The shell at 700 wide: the navigation moves to a bar at the bottom. The window ended above
# may have held the pointer's window until its process went: each tab closes before the next.
focus_app "$win"
ui_click strip-123456789 2
ui_gone strip-123456789 20 || fail "a middle click left tab 123456789"
ui_click strip-555000111 2
ui_gone strip 20 || fail "middle clicks left the strip"
xdotool windowsize "$win" 700 720
ui_wait nav-bar 30 >/dev/null || fail "no bottom bar at 700 wide"
ui_gone nav-rail 30 || fail "the rail stays at 700 wide"
ui_shot shell-700
xdotool windowsize "$win" 1280 720
ui_wait nav-rail 30 >/dev/null || fail "no rail at 1280 wide"

# Alt+F4 asks; the tray choice hides; a click on the tray icon brings the window back.
focus_app "$win"
xdotool key alt+F4
ui_wait close-dialog 30 >/dev/null || fail "no close dialog"
ui_shot close-dialog
ui_click close-tray
wait_line 30 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^tolva$')\" ] && echo hidden" ||
  fail "close-tray did not hide the window"
ui_use a
read -r tx ty tw th < <(python3 -c 'import json,sys; t=json.load(open(sys.argv[1]))["tray"]; print(t["x"],t["y"],t["w"],t["h"])' "$ui_map")
xdotool mousemove $((tx + tw / 2)) $((ty + th / 2)) click 1
wait_line 30 visible_tolva || fail "a click on the tray icon did not show the window"

# Full screen covers the screen and comes back to where the window was.
ui_call '{"method":"fullscreen","arg":true}'
wait_line 30 bash -c "xwininfo -id $win | grep -q 'Width: 1600' && xwininfo -id $win | grep -q 'Height: 900' && echo full" ||
  fail "full screen at $(geometry_of "$win")"
ui_call '{"method":"fullscreen","arg":false}'
wait_line 30 bash -c "[ \"\$(xwininfo -id $win | awk '/Absolute upper-left X/{x=\$4} /Absolute upper-left Y/{y=\$4} /Width:/{w=\$2} /Height:/{h=\$2} END{print x, y, w, h}')\" = '$opened' ] && echo back" ||
  fail "left full screen at $(geometry_of "$win")"
end=$((SECONDS + 30))
until [ "$(replied fullscreen | wc -l)" -ge 2 ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
[ "$(replied fullscreen | tr '\n' ' ')" = "true false " ] || fail "fullscreen replies: $(replied fullscreen)"

# The pointer lock: pinned at the centre, relative motion as deltas, unlocked when another
# window takes the focus, refused while another client holds the pointer.
focus_app "$win"
ui_call '{"method":"pointer_lock","arg":{"on":true,"x":-1.0,"y":-1.0}}'
wait_line 30 replied pointer_lock || fail "no reply to pointer_lock"
[ "$(replied pointer_lock | tail -1)" = true ] || fail "pointer_lock answered $(replied pointer_lock)"
read -r ox oy _ < <(echo "$opened")
centre="x:$((ox + 640)) y:$((oy + 360))"
[ "$(xdotool getmouselocation | cut -d' ' -f1-2)" = "$centre" ] ||
  fail "cursor at $(xdotool getmouselocation), not the centre"
cursor_is hidden || fail "the locked cursor is shown"
xdotool mousemove_relative 10 5
wait_line 30 sent_args pointer_delta || fail "no pointer_delta"
# The motion may come in several deltas: until they add up.
delta_sums() {
  sent_args pointer_delta | python3 -c 'import json,sys
s = [0, 0]
for l in sys.stdin:
    dx, dy = json.loads(l); s[0] += dx; s[1] += dy
print("%g %g" % tuple(s))'
}
end=$((SECONDS + 30))
until [ "$(delta_sums)" = "10 5" ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
[ "$(delta_sums)" = "10 5" ] ||
  fail "deltas $(sent_args pointer_delta | tr '\n' ' ')"
[ "$(xdotool getmouselocation | cut -d' ' -f1-2)" = "$centre" ] ||
  fail "cursor not back on the anchor: $(xdotool getmouselocation)"
xmessage -geometry +1300+100 other >/dev/null 2>&1 &
other=$!
pids+=($other)
otherwin=""
end=$((SECONDS + 30))
while [ $SECONDS -lt $end ]; do
  otherwin=$(xdotool search --onlyvisible --class xmessage 2>/dev/null | head -1)
  [ -n "$otherwin" ] && break
  sleep 0.1
done
xdotool windowactivate "$otherwin" 2>/dev/null
wait_line 30 sent_args pointer_unlocked || fail "no pointer_unlocked when another window is active"
cursor_is shown || fail "the cursor stays hidden after the unlock"
kill "$other"
python3 - "$work/grabbed" 2>"$work/grabber.err" <<'PY' &
import ctypes, os, sys, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint,
                           ctypes.c_int, ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong,
                           ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
d = x.XOpenDisplay(None)
# The window manager may hold the pointer for a moment after a focus change.
deadline = time.monotonic() + 30
while (code := x.XGrabPointer(d, x.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)) != 0:
    if time.monotonic() > deadline:
        sys.exit("XGrabPointer: %d" % code)
    time.sleep(0.1)
x.XSync(d, 0)
open(sys.argv[1], "w").write("grabbed\n")
time.sleep(60)
PY
grabber=$!

pids+=($grabber)
wait_for "$work/grabbed" . 30 || fail "the other client could not grab the pointer: $(cat "$work/grabber.err")"
focus_app "$win"
ui_call '{"method":"pointer_lock","arg":{"on":true,"x":100.0,"y":50.0}}'
wait_line 30 bash -c "[ \$(ui_log pointer_lock from_app | wc -l) -ge 2 ] && echo two" 2>/dev/null
end=$((SECONDS + 30))
while [ $SECONDS -lt $end ]; do
  [ "$(replied pointer_lock | wc -l)" -ge 2 ] && break
  sleep 0.1
done
[ "$(replied pointer_lock | tail -1)" = false ] || fail "locked while another client holds the pointer"
cursor_is shown || fail "a refused lock hid the cursor"
kill "$grabber"

# The keyboard grab: Windows+D goes to the view's channel, not openbox's show-desktop; without
# it the same keys unmap the window. Caps Lock reaches the view in both.
ui_call '{"method":"key_grab","arg":true}'
wait_line 30 replied key_grab || fail "no reply to key_grab"
focus_app "$win"
xdotool key super+d
xdotool key Caps_Lock
wait_line 30 bash -c "[ \$(grep -c grab_key $work/win-a.log) -ge 4 ] && echo four" ||
  fail "grab_key calls: $(sent_args grab_key | tr '\n' ' ')"
[ "$(sent_args grab_key | head -2 | tr '\n' ' ')" = "[57435,91,true] [32,68,true] " ] &&
  [ "$(sent_args grab_key | tail -n +3 | sort | tr '\n' ' ')" = "[32,68,false] [57435,91,false] " ] ||
  fail "grab_key calls: $(sent_args grab_key | tr '\n' ' ')"
wait_for "$work/win-a.log" '"view_key":16777252' 30 || fail "Caps Lock did not reach the view"
[ -n "$(visible_tolva)" ] || fail "Windows+D with the grab unmapped the window"
ui_call '{"method":"key_grab","arg":false}'
wait_line 30 bash -c "[ \$(grep -c '\"key_grab\"' $work/win-a.log) -ge 2 ] && echo two"
focus_app "$win"
xdotool key super+d
wait_line 30 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^tolva$')\" ] && echo gone" ||
  fail "Windows+D without the grab left the window mapped"
xdotool key super+d
wait_line 30 visible_tolva || fail "show-desktop did not come back"

# The tray's quit with the events open: exit 0, the library's channels closed before and then
# its daemon stopped.
tray_quit
wait_gone 60 "$app_a" || fail "the tray's quit did not end the program"
[ "${gone_rc:-1}" = 0 ] || fail "tray quit ended with ${gone_rc:-}: $(cat "$work/app-a.out")"
python3 - "$work/stub-a.log" <<'PY' || fail "library calls after close_all: $(tail -3 "$work/stub-a.log")"
import json, sys
calls = [json.loads(l)["call"] for l in open(sys.argv[1])]
assert "close_all" in calls, calls[-5:]
after = calls[len(calls) - 1 - calls[::-1].index("close_all") + 1:]
assert not [c for c in after if c in ("open", "request", "write")], after
assert "stop" in after, after
PY
grep -q '"dir":"to_app","method":"quit_requested"' "$work/win-a.log" || fail "no quit_requested"


# ---- B: a hidden start in Chinese over the system service, whose stop fails
export QT_QUICK_BACKEND=software
mkdir -m 700 "$work/b-dir"
stub_script "$work/stub-b.json" "$work/b-dir" zh 1
TOLVA_TEST_STUB_SCRIPT="$work/stub-b.json" TOLVA_TEST_STUB_LOG="$work/stub-b.log" start_app b --hidden
ui_wait tray 90 >/dev/null || fail "no tray icon for a hidden start: $(cat "$work/app-b.out")"
sleep 1
[ -z "$(visible_tolva)" ] || fail "--hidden mapped a window"
ui_click tray
wait_line 30 visible_tolva || fail "a click on the tray icon did not show the hidden window"
ui_wait nav-home "首页" 60 >/dev/null || fail "no Chinese shell"
ui_wait daemon-mode "后台是系统服务（systemd）：开机就在，关掉界面别人照样能连" 30 >/dev/null ||
  fail "the service's daemon mode: '$(text_of daemon-mode 2>/dev/null)'"
ui_shot shell-zh
tray_quit
ui_wait quit-failed 60 >/dev/null || fail "no quit-failed dialog: $(cat "$work/app-b.out")"
ui_wait quit-failed-text 20 | grep -q . || fail "no error text"
python3 -c 'import json,sys; t=json.load(open(sys.argv[1]))["quit-failed-text"]["text"]; sys.exit("服务停不下来：拒绝访问" not in t)' "$ui_map" ||
  fail "the dialog lacks the library's text"
ui_shot quit-failed
grep -q '"call":"service_ctl","op":2' "$work/stub-b.log" || fail "the service was not asked to stop"
ui_close quit-failed-cancel quit-failed 20 || fail "cancel left the dialog"
sleep 0.5
kill -0 "$app_b" 2>/dev/null || fail "cancel ended the program"
ui_call '{"method":"quit"}'
wait_gone 60 "$app_b" || fail "quit did not end the program"
[ "${gone_rc:-1}" = 0 ] || fail "quit ended with ${gone_rc:-}"

# ---- D: the real library beside the program, its daemon in this process
unset TOLVA_FFI_LIB TOLVA_TEST_STUB_SCRIPT TOLVA_TEST_STUB_LOG
start_directory 31190
mkdir -m 700 "$work/d-dir"
printf '{\n  "server": "127.0.0.1:31190",\n  "server_fp": "%s",\n  "port": 40390\n}\n' \
  "$server_fp" >"$work/d-dir/tolva.json"
TOLVA_DIR="$work/d-dir" start_app d
ui_wait nav-rail 120 >/dev/null || fail "the real daemon did not come up: $(tail -5 "$work/app-d.out")"
ui_wait tray 30 >/dev/null || fail "no tray icon"
[ -S "$work/d-dir/tolva.sock" ] || fail "no daemon socket"
tray_quit
wait_gone 60 "$app_d" || fail "the tray's quit did not end the program with its daemon"
[ "${gone_rc:-1}" = 0 ] || fail "the program with its daemon ended with ${gone_rc:-}: $(tail -5 "$work/app-d.out")"

echo "ui_shell_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
exit $failed
