#!/usr/bin/env bash
# The home page in a real window over the stand-in library: the approval prompt, the refused
# banner and a presented camera; this device's ID and its link menu, the connect box with its input filter opening a session, the device lists' empty texts, the
# star saved in the ui map, and screenshots of the page.
set -u
ui_app="$1"
stub="$2"
here="$(dirname "$0")/.."

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software
unset TOLVA_DIR

mkdir -m 700 "$work/a-dir"
python3 - "$work/stub-a.json" "$work/a-dir" <<'PY'
import json, sys
path, folder = sys.argv[1:3]
status = {"ok": True, "server": {"id": "123456789", "connected": True}, "name": "本机",
          "otp": "", "accept_password": True, "peers": [], "app_version": "1.0.1",
          "update": {"version": "1.0.2", "url": "file:///bin/sh"},
          "lan": [{"id": "555000111", "name": "旁边那台"}], "candidates": ["192.168.7.2:21116"]}
json.dump({"default_dir": folder, "service": 0, "daemon": True,
           "settings": {"ui": {"lang": "en"}},
           "ops": {"status": status, "settings": {"$settings": True},
                   "events": {"$frames": [
                       {"ok": True}, {"ev": "hello"},
                       {"ev": "refused", "peer": "200000002", "name": "笔记本", "svc": "file",
                        "label": "文件"},
                       {"ev": "ask", "id": 5, "peer": "300000003", "name": "客厅", "svc": "desktop",
                        "what": "screen", "secs": 25},
                       {"ev": "present", "from": "300000003", "what": "camera", "on": True,
                        "name": "客厅"}], "$hold": True},
                   "answer": {"ok": True},
                   "probe": {"ok": True, "online": False},
                   "account": {"ok": True, "logged_in": False},
                   "known": {"ok": True, "peers": []}}}, open(path, "w"))
PY
export TOLVA_FFI_LIB="$stub" TOLVA_TEST_STUB_SCRIPT="$work/stub-a.json" \
  TOLVA_TEST_STUB_LOG="$work/stub-a.log"


started=$(date +%s.%N)
start_desktop a 1280x800
start_app a
ui_wait my-id "123 456 789" 30 >/dev/null || fail "my-id reads '$(text_of my-id 2>/dev/null)': $(cat "$work/app-a.out")"
ui_wait first-steps 5 >/dev/null || fail "the empty recent list shows no first steps"
ui_wait first-qr 5 >/dev/null || fail "no QR code in a window 1280 wide"
ui_gone devices-empty 1 || fail "the empty recent list shows a text besides the first steps"

# The daemon's events at the root: a prompt, the refused banner, a presented camera.
ui_wait ask-dialog 10 >/dev/null || fail "no prompt for the ask event"
ui_wait ask-body "客厅 (300 000 003) wants: Remote desktop" 5 >/dev/null ||
  fail "prompt body '$(text_of ask-body 2>/dev/null)'"
ui_wait refused-banner 5 >/dev/null || fail "no refused banner"
ui_wait float-present:300000003:camera 5 >/dev/null || fail "no floating window for the presented camera"
ui_shot home-prompt
ui_click ask-allow
wait_for "$work/stub-a.log" '"op":"answer","id":5,"allow":true,"remember":false' 10 ||
  fail "Allow sent no answer"
ui_gone ask-dialog 5 || fail "the prompt stayed open"
ui_click refused-click
wait_for "$work/stub-a.log" '"set":{"accept_click":true}' 10 || fail "refused-click saved nothing"
ui_wait toast "On: have them connect again and you will be asked" 5 >/dev/null ||
  fail "no refused_click_done toast: $(text_of toast 2>/dev/null)"
ui_gone refused-banner 5 || fail "the refused banner stayed"
# The link menu open: its plain entry is there, the one-time password's is not.
ui_click my-link
ui_wait my-link-plain 5 >/dev/null || fail "the link menu did not open"
ui_gone my-link-otp 1 || fail "my-link-otp shown without a one-time password"
xdotool key Escape
ui_gone my-link-plain 5 || fail "the link menu stayed open"
ui_shot home-1280

# The update banner: a file: address opens nothing; Later puts the version aside.
ui_wait update-banner 5 >/dev/null || fail "no update banner"
ui_click update-get
ui_wait toast "Could not open the browser (不是 https 地址，不交给浏览器); download it from file:///bin/sh" 5 >/dev/null ||
  fail "update-get: $(text_of toast 2>/dev/null)"
ui_click update-later
wait_for "$work/stub-a.log" '"update_skip":"1.0.2"' 10 || fail "update-later stored no update_skip"
ui_gone update-banner 5 || fail "the banner stayed after Later"

# Characters outside the filter are dropped; a display-form ID opens its session.
ui_type peer-id "/_é12 3"
xdotool key Return
ui_wait strip-123 10 >/dev/null || fail "no session for 123 (the box held '$(text_of peer-id)')"
ui_wait layer-123 5 >/dev/null || fail "the session's layer is not shown"
ui_wait session-status "123" 5 >/dev/null || fail "session status '$(text_of session-status 2>/dev/null)'"
ui_wait session-tab-0 "Desktop" 5 >/dev/null || fail "the desktop tab is not labelled inline"
ui_wait session-dot offline 10 >/dev/null || fail "the session dot shows '$(text_of session-dot 2>/dev/null)' for a peer that is offline"
ui_shot session-1280
win=$(xdotool search --sync --onlyvisible --pid "$app_a" | head -1)
xdotool windowsize "$win" 700 700
ui_wait session-title 5 >/dev/null || fail "no name column at 700 wide"
ui_shot session-700
xdotool windowsize "$win" 1280 770
ui_wait session-status "123" 5 >/dev/null || fail "the status row is not back inline"
# The note dialog saves the peer's note, which the status row then shows.
ui_click session-note
ui_wait note-field 5 >/dev/null || fail "no note dialog"
ui_type note-field "server room 3"
ui_click note-save
wait_for "$work/stub-a.log" '"notes":{"123":"server room 3"}' 10 || fail "the note was not saved"
ui_wait session-status "123  ·  server room 3" 10 >/dev/null ||
  fail "status row with the note: '$(text_of session-status 2>/dev/null)'"
# Full screen on the files tab: the bar that leaves it.
ui_click session-tab-2
ui_wait session-content-2 5 >/dev/null || fail "the files tab is not shown"
ui_click session-fullscreen
ui_wait session-fullbar 10 >/dev/null || fail "no full-screen bar on the files tab"
ui_gone session-titlebar 5 || fail "the title bar stays in full screen"
ui_shot session-full
ui_click session-fullbar
ui_wait session-titlebar 10 >/dev/null || fail "full screen not left"
ui_click session-tab-0
ui_click strip-close-123
ui_wait layer-home 5 >/dev/null || fail "closing the session did not return home"
ui_wait star-123 10 >/dev/null || fail "123 is not in the recent list"
ui_click star-123
wait_for "$work/stub-a.log" '"favorites":\[{"id":"123"' 10 || fail "the star sent no favorites"
ui_click tab-fav
ui_wait star-123 5 >/dev/null || fail "the starred list lacks 123"
ui_click star-123
ui_wait devices-empty "Nothing starred yet: tap the star on a device row" 10 >/dev/null ||
  fail "the empty starred list: $(text_of devices-empty 2>/dev/null)"
ui_click tab-known
ui_wait devices-empty "None yet" 10 >/dev/null || fail "the empty known list: $(text_of devices-empty 2>/dev/null)"
ui_click tab-lan
ui_wait device-sub-555000111 10 >/dev/null || fail "no LAN row"
ui_shot home-lan
echo "ui_home_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
exit $failed
