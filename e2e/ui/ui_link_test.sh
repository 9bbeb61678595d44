#!/usr/bin/env bash
# Links handed to the running window by later starts of the program, as a browser or a mail
# reader would start it, over the stand-in library: a link to a device never connected to asks
# first (naming the address) and proves its password only once allowed; a link whose query holds
# "--desk" is handed over like any other instead of starting a second window; a recent device's
# link opens without a question unless it carries a password.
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
          "otp": "", "accept_password": True, "peers": [], "lan": [], "candidates": []}
json.dump({"default_dir": folder, "service": 0, "daemon": True,
           "settings": {"ui": {"lang": "en"}},
           "ops": {"status": status, "settings": {"$settings": True},
                   "events": {"$frames": [{"ok": True}, {"ev": "hello"}], "$hold": True},
                   "auth": {"ok": True},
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

handed() {  # LINK: a later start with the link hands it over and ends with 0
  "$ui_app" "$1" >"$work/second.out" 2>&1 &
  local second=$!
  pids+=($second)
  wait_gone 15 "$second" || { fail "the start with $1 is still running (a second window)"; return 1; }
  [ "${gone_rc:-1}" = 0 ] || fail "the start with $1 ended with ${gone_rc:-}: $(cat "$work/second.out")"
}
auths() { grep -c '"op":"auth"' "$work/stub-a.log"; }

# A stranger's address with a password: asked about, refused, nothing proved or opened.
handed 'tolva://127.0.0.1:40482?password=evil-pw-1'
ui_wait link-ask-text 10 >/dev/null || fail "no question before the stranger's link"
text_has link-ask-text "127.0.0.1:40482" 5 || fail "the question reads '$(text_of link-ask-text)'"
text_has link-ask-text "carries a password" 5 || fail "the question does not mention the password"
[ "$(auths)" = 0 ] || fail "the password was proved before the answer"
ui_shot link-ask
ui_click link-cancel
ui_gone link-dialog 5 || fail "the question stayed"
ui_wait layer-home 5 >/dev/null || fail "home is not shown after Cancel"
ui_gone strip-127.0.0.1:40482 1 || fail "a session opened after Cancel"
grep -q 'evil-pw-1' "$work/stub-a.log" && fail "the refused link's password reached the daemon"

# A link whose query holds "--desk" is handed over too, and asks like any other.
handed 'tolva://connect/836394731?note=--desk'
ui_wait link-ask-text 10 >/dev/null || fail "no question before the --desk link"
text_has link-ask-text "836 394 731" 5 || fail "the question reads '$(text_of link-ask-text)'"
[ "$(xdotool search --onlyvisible --name '^tolva$' | wc -l)" = 1 ] || fail "more than one window"
ui_click link-open
ui_wait strip-836394731 10 >/dev/null || fail "no session after Connect"

# The device is recent now: its link without a password opens at once.
ui_click strip-home
handed 'tolva://terminal/836394731'
ui_wait layer-836394731 10 >/dev/null || fail "the recent device's link did not open"
ui_gone link-dialog 1 || fail "a recent device's link without a password asked"

# With a password it asks, or any page that opens links could guess its password in the user's
# name: each refused guess proves nothing, the allowed one is proved.
ui_click strip-home
for n in 1 2 3; do
  handed "tolva://terminal/836394731?password=guess-$n"
  ui_wait link-ask-text 10 >/dev/null || fail "no question before guess $n"
  text_has link-ask-text "password the link carries" 5 || fail "guess $n: the question reads '$(text_of link-ask-text)'"
  text_has link-ask-text "836 394 731" 5 || fail "guess $n: the question names no device"
  [ $n = 1 ] && ui_shot link-known
  ui_click link-cancel
  ui_gone link-dialog 5 || fail "the question about guess $n stayed"
done
[ "$(auths)" = 0 ] || fail "a refused link to a recent device proved its password"
handed 'tolva://terminal/836394731?password=known-pw-2'
ui_wait link-ask-text 10 >/dev/null || fail "no question before the allowed link"
ui_click link-open
wait_for "$work/stub-a.log" '"op":"auth".*known-pw-2' 10 || fail "the allowed link's password was not proved"
[ "$(auths)" = 1 ] || fail "$(auths) passwords proved, not the one allowed"
ui_wait layer-836394731 10 >/dev/null || fail "the recent device's session is not shown"
ui_shot link-recent
echo "ui_link_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
exit $failed
