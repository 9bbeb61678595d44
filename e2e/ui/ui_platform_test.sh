#!/usr/bin/env bash
# The window program on the Linux desktops a user may have: one without a tray (a hidden start
# shows the window, closing to the tray minimises it, the close dialog and the settings leave the
# tray out; a tray that comes later is used), screens of 1280x800 and 800x600 (the window opens
# inside them and keeps its minimum size), the tolva: link handler that `cmake --install` puts
# into a private prefix (xdg-open of a link reaches the running window), a desktop shortcut
# launched as the desktop launches it, and the texts about this machine.
set -u
ui_app="$1"
stub="$2"
builddir="$3"
here="$(dirname "$0")/.."

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xdotool, openbox, trayer, imagemagick, xdg-utils, desktop-file-utils, libglib2.0-bin" \
  xdotool openbox trayer import xdg-open xdg-mime update-desktop-database desktop-file-validate gio
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR XDG_CURRENT_DESKTOP DESKTOP_SESSION

# A stand-in daemon that answers at once; settings kept. DAEMON 1: one runs outside the app.
stub_script() {  # FILE DIR DAEMON
  python3 - "$@" <<'PY'
import json, sys
path, folder, daemon = sys.argv[1:4]
status = {"ok": True, "server": {"id": "987654321", "connected": True}, "name": "本机",
          "peers": [], "lan": []}
json.dump({"default_dir": folder, "service": 0, "start": {"code": 1}, "daemon": daemon == "1",
           "settings": {"ui": {"lang": "en"}},
           "ops": {"status": status, "settings": {"$settings": True},
                   "events": {"$frames": [{"ok": True}, {"ev": "hello"}], "$hold": True},
                   "known": {"ok": True, "peers": []}, "probe": {"ok": True, "online": False}}},
          open(path, "w"))
PY
}

visible_tolva() { xdotool search --onlyvisible --name '^tolva$' 2>/dev/null | head -1; }

geometry_of() {  # WINDOW: "x y w h" of its client area
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
    /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}'
}

# The window with the window manager's frame around it, as "x y w h".
frame_of() {  # WINDOW
  local l r t b x y w h
  read -r l r t b < <(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ,)
  read -r x y w h < <(geometry_of "$1")
  echo $((x - ${l:-0})) $((y - ${t:-0})) $((w + ${l:-0} + ${r:-0})) $((h + ${t:-0} + ${b:-0}))
}

inside() {  # "x y w h" SCREEN-W SCREEN-H
  set -- $1 "$2" "$3"
  [ "$1" -ge 0 ] && [ "$2" -ge 0 ] && [ $(($1 + $3)) -le "$5" ] && [ $(($2 + $4)) -le "$6" ]
}

wait_true() {  # SECS COMMAND…
  local secs=$1 i
  shift
  for i in $(seq $((secs * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

minimised() {  # WINDOW: iconic in the window manager's eyes
  xprop -id "$1" WM_STATE 2>/dev/null | grep -q 'window state: Iconic'
}

# Wheels the page under (640, 400) down until the control stands between y 40 and BOTTOM.
scroll_to() {  # ID BOTTOM
  local i r
  for i in $(seq 60); do
    if r=$(ui_wait "$1" 2); then
      set -- "$1" "$2" $r
      [ "$4" -gt 40 ] && [ $(($4 + $6)) -lt "$2" ] && return 0
    fi
    xdotool mousemove 640 400 click 5
    sleep 0.2
  done
  return 1
}

stub_set() {  # KEY VALUE(JSON): the last settings request sent it
  python3 - "$work/stub-$ui_name.log" "$1" "$2" <<'PY'
import json, sys
sets = [json.loads(l)["req"].get("set") or {} for l in open(sys.argv[1])
        if '"request"' in l and '"settings"' in l]
sets = [s["ui"] for s in sets if "ui" in s]
sys.exit(0 if sets and sets[-1].get(sys.argv[2]) == json.loads(sys.argv[3]) else 1)
PY
}

# Alt+F4 to WINDOW once the window manager has made it the active one, until ID shows (a
# loaded machine can map the window before the window manager takes it, and the key then goes
# nowhere).
close_asks() {  # WINDOW ID
  local try i
  for try in 1 2 3; do
    for i in $(seq 50); do
      [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && break
      xdotool windowactivate "$1" 2>/dev/null
      sleep 0.1
    done
    xdotool key alt+F4
    ui_wait "$2" 10 >/dev/null && return 0
  done
  return 1
}

started=$(date +%s.%N)
export TOLVA_FFI_LIB="$stub" TOLVA_DESKTOP_DIR="$work/Desktop"

# ---- a 1280x800 desktop without a tray: the hidden start shows the window, inside the screen
start_desktop p 1280x800 notray
mkdir -m 700 "$work/p-dir"
stub_script "$work/stub-p.json" "$work/p-dir" 0
TOLVA_TEST_STUB_SCRIPT="$work/stub-p.json" TOLVA_TEST_STUB_LOG="$work/stub-p.log" start_app p --hidden
ui_wait nav-rail 30 >/dev/null || fail "--hidden without a tray left no window: $(cat "$work/app-p.out")"
win=$(visible_tolva)
[ -n "$win" ] || { fail "no visible window"; exit 1; }
grep -q '"dir":"to_app","method":"tray_changed","arg":false' "$work/win-p.log" ||
  fail "the interface was not told there is no tray: $(grep tray "$work/win-p.log")"
[ "$(geometry_of "$win" | cut -d' ' -f3-)" = "1252 720" ] || fail "window at $(geometry_of "$win") on 1280x800"
wait_true 5 inside "$(frame_of "$win")" 1280 800 || fail "frame $(frame_of "$win") leaves the 1280x800 screen"
[ "$(frame_of "$win" | cut -d' ' -f1-2)" = "10 10" ] || fail "frame at $(frame_of "$win")"
ui_wait daemon-mode "Daemon runs inside this app" 10 >/dev/null || fail "daemon mode: '$(text_of daemon-mode)'"
ui_shot platform-notray-1280x800

# Closing asks without the tray choice; the quit's hint is the in-app daemon's.
close_asks "$win" close-dialog || fail "no close dialog"
ui_wait close-quit 5 >/dev/null || fail "no quit choice"
ui_gone close-tray 2 || fail "a tray choice without a tray"
ui_wait close-hint-close_quit 5 >/dev/null || fail "no quit hint"
text_has close-hint-close_quit "nobody can connect to this computer" 5 ||
  fail "quit hint: '$(text_of close-hint-close_quit)'"
ui_gone close-hint-close_tray 1 || fail "the tray's hint without a tray"
ui_shot platform-notray-close
xdotool key Escape
ui_gone close-dialog 5 || fail "Escape left the close dialog"

# The saved choice "tray" (or no dialog) minimises instead of hiding.
ui_call '{"method":"hide"}'
wait_true 5 minimised "$win" || fail "hide without a tray did not minimise: $(xprop -id "$win" WM_STATE)"
[ -n "$(xdotool search --name '^tolva$' 2>/dev/null)" ] || fail "the window is gone"
ui_call '{"method":"present"}'
wait_true 5 bash -c "! xprop -id $win WM_STATE | grep -q Iconic" || fail "present did not bring it back"

# The settings' close choices: ask and quit only (Down from "ask" picks "quit").
ui_click nav-settings
ui_wait close-action 20 >/dev/null || fail "no close-action in the settings"
ui_steady close-action 10 || fail "the settings page does not settle"
scroll_to close-action 600 || fail "close-action not scrolled into view: $(ui_wait close-action 1)"
ui_click close-action
ui_wait close-action-quit 10 >/dev/null || fail "the close choices did not open"
ui_wait close-action-ask 2 >/dev/null || fail "no ask choice"
ui_gone close-action-tray 1 || fail "a tray choice in the settings without a tray"
ui_shot platform-notray-close-action
ui_click close-action-quit
wait_true 10 stub_set close_action '"quit"' || fail "quit was not saved: $(tail -2 "$work/stub-p.log")"
ui_gone close-action-ask 5 || fail "the choices stayed open"
ui_click close-action
ui_click close-action-ask
wait_true 10 stub_set close_action '"ask"' || fail "ask was not saved"

# The minimum size holds, and a tray that comes later is used.
xdotool windowsize "$win" 200 150
sleep 1
read -r _ _ mw mh < <(geometry_of "$win")
[ "$mw" -ge 640 ] && [ "$mh" -ge 440 ] || fail "the window went down to ${mw}x${mh}"
ui_click nav-home
ui_wait my-id 10 >/dev/null || fail "no home page at the minimum size"
ui_shot platform-minimum
xdotool windowsize "$win" 1252 720
trayer --edge bottom --align right --widthtype pixel --width 96 --heighttype pixel \
  --height 24 --SetDockType true >"$work/trayer-late.log" 2>&1 &
pids+=($!)
ui_wait tray 20 >/dev/null || fail "a tray that came later got no icon"
wait_true 10 grep -q '"dir":"to_app","method":"tray_changed","arg":true' "$work/win-p.log" ||
  fail "the interface was not told of the tray"
close_asks "$win" close-tray || fail "no tray choice once there is a tray"
ui_click close-tray
wait_true 5 bash -c '[ -z "$(xdotool search --onlyvisible --name "^tolva\$")" ]' ||
  fail "the tray choice did not hide the window"
ui_click tray
wait_true 10 bash -c '[ -n "$(xdotool search --onlyvisible --name "^tolva\$")" ]' ||
  fail "the tray icon did not bring the window back"
stamp "no tray"

# ---- the link handler from `cmake --install` in a private prefix, reached by xdg-open
prefix="$work/prefix"
export XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config" \
  XDG_DATA_DIRS="$prefix/share" XDG_CONFIG_DIRS="$work/xdg-config-dirs"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
cmake --install "$builddir" --prefix "$prefix" --component desktop >"$work/install.log" 2>&1 ||
  fail "install: $(cat "$work/install.log")"
entry="$prefix/share/applications/tolva-app.desktop"
[ -f "$entry" ] && [ -f "$prefix/share/icons/hicolor/scalable/apps/tolva-app.svg" ] ||
  fail "not installed: $(cat "$work/install.log")"
desktop-file-validate "$entry" || fail "the installed entry is not valid"
grep -q '^x-scheme-handler/tolva=tolva-app.desktop;' "$prefix/share/applications/mimeinfo.cache" ||
  fail "the entry database lacks the handler: $(cat "$prefix/share/applications/mimeinfo.cache" 2>&1)"
[ "$(xdg-mime query default x-scheme-handler/tolva)" = tolva-app.desktop ] ||
  fail "xdg-mime's default: '$(xdg-mime query default x-scheme-handler/tolva)'"
PATH="$(dirname "$ui_app"):$PATH" xdg-open tolva://connect/123456789 >"$work/xdg-open.out" 2>&1 ||
  fail "xdg-open: $(cat "$work/xdg-open.out")"
# A device never connected to: the window asks first.
ui_wait link-ask-text 20 >/dev/null || fail "xdg-open's link did not reach the window"
ui_click link-open
ui_wait strip-123456789 "123 456 789" 20 >/dev/null || fail "xdg-open's link opened no session"
ui_shot platform-xdg-open
stamp "xdg-open"

# ---- a desktop shortcut of a device, launched as a desktop launches its entries
ui_click strip-home
ui_wait "more-123456789" 20 >/dev/null || fail "no recent row for 123456789"
ui_click "more-123456789"
ui_click "shortcut-123456789"
ui_wait toast "Shortcut saved at $work/Desktop/123 456 789.desktop" 10 >/dev/null ||
  fail "shortcut toast: '$(text_of toast 2>/dev/null)'"
shortcut="$work/Desktop/123 456 789.desktop"
[ -x "$shortcut" ] || fail "the shortcut is not executable"
desktop-file-validate "$shortcut" || fail "the shortcut is not a valid entry: $(cat "$shortcut")"
ui_click strip-123456789 2
ui_gone strip-123456789 5 || fail "a middle click left the session"
gio launch "$shortcut" >"$work/gio.out" 2>&1 || fail "gio launch: $(cat "$work/gio.out")"
ui_wait strip-123456789 20 >/dev/null || fail "the shortcut did not open its device"
stamp "shortcut"
ui_call '{"method":"quit"}'
wait_gone 10 "$app_p" || fail "quit did not end the program"
# Openbox finds its configuration (Alt+F4 among it) in the usual places again.
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_DATA_DIRS XDG_CONFIG_DIRS

# ---- an 800x600 screen, a daemon outside the app: the quit's hint says it keeps running
start_desktop s 800x600 notray
mkdir -m 700 "$work/s-dir"
stub_script "$work/stub-s.json" "$work/s-dir" 1
TOLVA_TEST_STUB_SCRIPT="$work/stub-s.json" TOLVA_TEST_STUB_LOG="$work/stub-s.log" start_app s
ui_wait my-id 30 >/dev/null || fail "no shell on 800x600: $(cat "$work/app-s.out")"
win=$(visible_tolva)
[ -n "$win" ] || { fail "no visible window on 800x600"; exit 1; }
[ "$(geometry_of "$win" | cut -d' ' -f3-)" = "772 548" ] || fail "window at $(geometry_of "$win") on 800x600"
wait_true 5 inside "$(frame_of "$win")" 800 600 || fail "frame $(frame_of "$win") leaves the 800x600 screen"
ui_wait daemon-mode "Using the tolva already running on this machine" 10 >/dev/null ||
  fail "daemon mode: '$(text_of daemon-mode)'"
ui_shot platform-800x600
close_asks "$win" close-hint-close_quit || fail "no close dialog"
text_has close-hint-close_quit "keeps running" 5 || fail "quit hint: '$(text_of close-hint-close_quit)'"
ui_shot platform-close-outside
ui_click close-quit
wait_gone 10 "$app_s" || fail "quit did not end the program"

echo "ui_platform_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
exit $failed
