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
tolva="$4"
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

wait_gone() {  # SECS PID: true once the process ended (its exit code in $gone_rc)
  local i
  for i in $(seq $(($1 * 10))); do
    if ! kill -0 "$2" 2>/dev/null; then
      wait "$2"
      gone_rc=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

started=$(date +%s.%N)
start_desktop a 1600x900

# ---- A: the main instance, OpenGL as users get it
mkdir -m 700 "$work/a-dir"
stub_script "$work/stub-a.json" "$work/a-dir" en 0
export TOLVA_FFI_LIB="$stub" TOLVA_TEST_STUB_SCRIPT="$work/stub-a.json" \
  TOLVA_TEST_STUB_LOG="$work/stub-a.log"
start_app a
ui_wait booting-text "Starting the daemon…" 20 >/dev/null || fail "no booting screen: $(cat "$work/app-a.out")"
ui_shot shell-booting
ui_wait nav-rail 20 >/dev/null || fail "no shell: $(cat "$work/app-a.out")"
win=$(visible_tolva | head -1)
[ -n "$win" ] || fail "no visible window"
[ "$(geometry_of "$win")" = "10 10 1280 720" ] || fail "window at $(geometry_of "$win")"
[ "$(ui_wait root 1)" = "10 10 1280 720" ] || fail "map of the root: $(ui_wait root 1)"
ui_wait tray 10 >/dev/null || fail "no tray icon in the map"
ui_shot shell-1280

# A second instance with a link hands it over and ends; the first opens its session.
ui_use a2
"$ui_app" tolva://123456789 >"$work/app-a2.out" 2>&1 &
second=$!
wait_gone 10 "$second" || fail "the second instance is still running"
[ "${gone_rc:-1}" = 0 ] || fail "second instance ended with ${gone_rc:-}: $(cat "$work/app-a2.out")"
ui_use a
ui_wait strip-123456789 "123 456 789" 10 >/dev/null || fail "no strip tab for the handed link"
ui_wait layer-123456789 5 >/dev/null || fail "the session's layer is not shown"
ui_shot shell-strip
# The selected Home tab's icon is drawn in the theme's accent.
ui_click strip-home
accent=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["theme"]["text"][1:])' "$ui_map")
read -r ix iy iw ih < <(ui_wait strip-home-icon 5)
sleep 0.3
got=$(ui_pixel $((ix + iw / 2)) $((iy + ih - 3)))
python3 - "$accent" "$got" <<'PY' || fail "accent pixel $got, theme $accent"
import sys
a, g = (bytes.fromhex(v) for v in sys.argv[1:3])
sys.exit(0 if all(abs(x - y) <= 3 for x, y in zip(a, g)) else 1)
PY

# A hidden hand-off with a link: queued, "pending" sent, nothing shown.
ui_call '{"method":"hide"}'
wait_line 5 bash -c "[ -z \"\$(xdotool search --onlyvisible --name '^tolva$')\" ] && echo hidden" ||
  fail "hide left the window shown"
"$ui_app" --hidden tolva://connection/new/555000111 >/dev/null 2>&1
[ $? = 0 ] || fail "hidden hand-off not taken"
[ "$(sent_args pending | wc -l)" = 2 ] || fail "pending sent $(sent_args pending | wc -l) times"
ui_use a
sleep 0.5
[ -z "$(visible_tolva)" ] || fail "a hidden hand-off showed the window"
ui_call '{"method":"present"}'
wait_line 5 visible_tolva || fail "present did not show the window"
ui_wait strip-555000111 10 >/dev/null || fail "the hidden hand-off's link did not open"

# A desk window runs beside it, without a tray; its close button ends it.
start_app desk --desk 555000111 --display @1 --title 远程桌面
ui_wait desk-root 20 >/dev/null || fail "no desk window: $(cat "$work/app-desk.out")"
sleep 0.5
python3 -c 'import json,sys; sys.exit("tray" in json.load(open(sys.argv[1])))' "$ui_map" ||
  fail "the desk window has a tray icon"
deskwin=$(xdotool search --onlyvisible --name '^远程桌面$' | head -1)
[ -n "$deskwin" ] || fail "the desk window's title is not its --title"
xdotool windowactivate --sync "$deskwin" 2>/dev/null
xdotool key --window "$deskwin" alt+F4
wait_gone 10 "$app_desk" || fail "the desk window's close did not end it"
[ "${gone_rc:-1}" = 0 ] || fail "desk instance ended with ${gone_rc:-}"

# With TOLVA_DIR set an instance is a main instance of its own: here one whose daemon cannot
# start, so its shell shows the boot error.
mkdir -m 700 "$work/c-dir"
stub_script "$work/stub-c.json" "$work/c-dir" en 0 '{"code": -1, "text": "端口 40390 被占用"}'
TOLVA_DIR="$work/c-dir" TOLVA_TEST_STUB_SCRIPT="$work/stub-c.json" QT_QUICK_BACKEND=software \
  start_app c
ui_wait boot-error "端口 40390 被占用" 20 >/dev/null || fail "no boot error: $(cat "$work/app-c.out")"
ui_wait retry "Retry" 5 >/dev/null || fail "no retry button"
ui_shot shell-boot-error
kill -0 "$app_c" 2>/dev/null || fail "the TOLVA_DIR instance ended"
kill "$app_c"
wait_gone 10 "$app_c"
ui_use a

echo "phase a1 $(python3 -c "import time;print(round(time.time()-$started,1))") s"
exit $failed
