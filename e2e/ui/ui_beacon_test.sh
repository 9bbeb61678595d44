#!/usr/bin/env bash
# A LAN beacon is anyone's UDP datagram: one whose name holds markup pointing at a local web
# server reaches the home page's LAN list of a real window over the real library (its daemon in
# the program's process); the row shows the name as it came, its MAC text is not taken, and the
# web server is asked for nothing.
set -u
ui_app="$1"
library="$2"
testdir="$3"
here="$(dirname "$0")/.."

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD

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
web="http://127.0.0.1:$(cat "$work/http.port")"

start_directory 31280
write_config a 40480
python3 - "$work/a/tolva.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c.update({"name": "甲机", "ui": {"lang": "en"}})
json.dump(c, open(sys.argv[1], "w"), ensure_ascii=False, indent=2)
PY
export TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library"
start_desktop a 1280x800
start_app a
ui_wait my-id 60 >/dev/null || fail "no shell: $(tail -5 "$work/app-a.out")"

name="<img src=\"$web/name.png\" width=300 height=20><b>YOUR OWN LAPTOP</b>"
mac="<img src=\"$web/mac.png\">02:00:00:00:00:07"
# Beacons every half second until the row shows (the daemon may start listening late).
python3 - "$name" "$mac" <<'PY' &
import json, socket, sys, time
name, mac = sys.argv[1:3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
beacon = {"t": "tolva", "id": "777000111", "fp": "%064x" % 7, "name": name, "port": 40489, "mac": mac}
for _ in range(240):
    s.sendto(json.dumps(beacon).encode(), ("127.0.0.1", 31161))
    time.sleep(0.5)
PY
pids+=($!)
ui_click tab-lan
ui_wait device-title-777000111 "$name" 60 >/dev/null ||
  fail "the beacon's row reads '$(text_of device-title-777000111 2>/dev/null)': $(tail -3 "$work/app-a.out")"
ui_shot beacon-lan
# The daemon keeps no MAC address that is not one: the menu offers no wake-up for it.
ui_click more-777000111
ui_wait link-777000111 10 >/dev/null || fail "the row's menu did not open"
ui_gone wake-777000111 1 || fail "a wake entry for the beacon's text: $(text_of wake-777000111)"
ui_shot beacon-menu
xdotool key Escape
[ -s "$work/http.log" ] && fail "the window fetched: $(tr '\n' ' ' <"$work/http.log")"
exit $failed
