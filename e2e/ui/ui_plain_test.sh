#!/usr/bin/env bash
# Names and texts from others shown as plain text in a real window over the stand-in library:
# approval prompts from devices whose names hold markup (an image from a local web server, a
# comment that would hide the rest, a font colour the background's), a refused banner and a
# notice with such names, a LAN row, its menu and a session tab of such a device. Every name reads
# literally, the prompt's ID and service stay on their own lines (a name thousands of letters long
# takes two), and the web server is asked for nothing.
set -u
ui_app="$1"
stub="$2"
here="$(dirname "$0")/.."

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software
unset TOLVA_DIR

# The web server the names point at, on this namespace's loopback: every request is a line.
: >"$work/http.log"
python3 - "$work/http.log" "$work/http.port" <<'PY' &
import http.server, sys
log, port_file = sys.argv[1:3]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        open(log, "a").write(self.path + "\n")
        self.send_response(404)
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
open(port_file, "w").write(str(s.server_port))
s.serve_forever()
PY
pids+=($!)
for i in $(seq 100); do [ -s "$work/http.port" ] && break; sleep 0.1; done
port=$(cat "$work/http.port") || fail "no web server"
web="http://127.0.0.1:$port"
# The server answers: a request now would be seen.
python3 -c 'import sys, urllib.request
try: urllib.request.urlopen(sys.argv[1])
except Exception: pass' "$web/probe"
wait_for "$work/http.log" /probe 5 || fail "the web server logs no request"
: >"$work/http.log"

name1="<img src=\"$web/name.png\" width=300 height=20><b>YOUR OWN LAPTOP</b><!--"
name2="Kitchen<font color='#e7e8ef'>"
lan="<img src=\"$web/lan.png\"><b>LAN</b>"
refused="<img src=\"$web/refused.png\">Desk"
mac="<img src=\"$web/mac.png\">02:00:00:00:00:01"
mkdir -m 700 "$work/a-dir"
python3 - "$work/stub-a.json" "$work/a-dir" "$name1" "$name2" "$lan" "$refused" "$mac" <<'PY'
import json, sys
path, folder, name1, name2, lan, refused, mac = sys.argv[1:8]
status = {"ok": True, "server": {"id": "123456789", "connected": True}, "name": "本机",
          "otp": "", "accept_password": True, "peers": [], "app_version": "1.0.1",
          "lan": [{"id": "555000111", "name": lan}], "macs": {"555000111": [mac]},
          "candidates": []}
json.dump({"default_dir": folder, "service": 0, "daemon": True,
           "settings": {"ui": {"lang": "en"}},
           "ops": {"status": status, "settings": {"$settings": True},
                   "events": {"$frames": [
                       {"ok": True}, {"ev": "hello"},
                       {"ev": "refused", "peer": "200000002", "name": refused, "svc": "file"},
                       {"ev": "ask", "id": 5, "peer": "300000003", "name": name1,
                        "claimed": "999888777", "svc": "file", "secs": 60},
                       {"ev": "ask", "id": 6, "peer": "400000004", "name": name2, "svc": "shell",
                        "secs": 60},
                       {"ev": "ask", "id": 7, "peer": "500000005",
                        "name": "W" * 3000 + "\n" * 40 + "tail", "svc": "file", "secs": 60},
                       {"ev": "present", "from": "400000004", "what": "dir:/x", "on": False,
                        "name": name2}], "$hold": True},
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

# The first prompt: the name as it was sent, the ID with the claims note and the service below it.
ui_wait ask-dialog 10 >/dev/null || fail "no prompt for the ask event"
ui_wait ask-name "$name1" 5 >/dev/null || fail "the first name reads '$(text_of ask-name 2>/dev/null)'"
ui_wait ask-id "(300 000 003，claims 999 888 777, not verified by the server)" 5 >/dev/null ||
  fail "the first ID line reads '$(text_of ask-id 2>/dev/null)'"
ui_wait ask-wants "wants: Files" 5 >/dev/null || fail "the first service line reads '$(text_of ask-wants 2>/dev/null)'"
ui_wait ask-deny 5 >/dev/null || fail "no Deny button"
ui_wait refused-banner 5 >/dev/null || fail "no refused banner"
text_has refused-banner "$refused（200 000 002）" 5 || fail "the banner reads '$(text_of refused-banner)'"
ui_shot plain-prompt-1
ui_click ask-deny
wait_for "$work/stub-a.log" '"op":"answer","id":5,"allow":false' 10 || fail "Deny sent no answer"

# The second: a name that would paint what follows it in the background's colour.
ui_wait ask-name "$name2" 10 >/dev/null || fail "the second name reads '$(text_of ask-name 2>/dev/null)'"
ui_wait ask-id "(400 000 004)" 5 >/dev/null || fail "the second ID line reads '$(text_of ask-id 2>/dev/null)'"
ui_wait ask-wants "wants: Terminal (shell)" 5 >/dev/null ||
  fail "the second service line reads '$(text_of ask-wants 2>/dev/null)'"
ui_shot plain-prompt-2
ui_click ask-deny
wait_for "$work/stub-a.log" '"op":"answer","id":6,"allow":false' 10 || fail "Deny sent no answer"

# The third: a name of thousands of letters and many lines takes two lines, the rest stays.
ui_wait ask-id "(500 000 005)" 10 >/dev/null || fail "the third ID line reads '$(text_of ask-id 2>/dev/null)'"
read -r _ _ _ nh < <(ui_wait ask-name 5)
[ "${nh:-999}" -lt 60 ] || fail "the long name is ${nh:-?} pixels high"
read -r _ wy _ _ < <(ui_wait ask-wants "wants: Files" 5)
read -r _ dy _ dh < <(ui_wait ask-dialog 5)
[ -n "${wy:-}" ] && [ "$wy" -lt $((dy + dh)) ] || fail "the service line is not inside the prompt"
ui_shot plain-prompt-3
ui_click ask-deny
ui_gone ask-dialog 10 || fail "the prompt stayed open"

# A LAN row and the session tab it opens.
ui_click tab-lan
ui_wait device-title-555000111 "$lan" 10 >/dev/null ||
  fail "the LAN row reads '$(text_of device-title-555000111 2>/dev/null)'"
ui_shot plain-lan
# Its menu: the MAC address the beacon brought, as it came.
ui_click more-555000111
ui_wait wake-555000111 "Wake up (Wake-on-LAN)
$mac" 5 >/dev/null || fail "the wake entry reads '$(text_of wake-555000111 2>/dev/null)'"
ui_shot plain-menu
xdotool key Escape
ui_gone wake-555000111 5 || fail "the menu stayed open"
ui_click device-title-555000111
ui_wait strip-555000111 "$lan" 10 >/dev/null || fail "the session tab reads '$(text_of strip-555000111 2>/dev/null)'"
ui_shot plain-session

# Every text above has been drawn (and shot) by now; the probe showed that the server answers.
[ -s "$work/http.log" ] && fail "the window fetched: $(tr '\n' ' ' <"$work/http.log")"
echo "ui_plain_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
exit $failed
