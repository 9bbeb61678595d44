#!/usr/bin/env bash
# The VPN tab in a real window against real daemons: A in this script's namespace with tolva-app
# and its screen, B in another joined by a veth as the VPN test sets them up. B wants its fixed
# password: switching on with two extra networks gets one prompt and, after the login, completes:
# A's adapter tolva with 10.77.0.2 and both routes, 10.77.0.1 answers ping, the status is the
# daemon's answer; switching off removes the adapter.
set -u
ui_app="$1"
library="$2"
tolva="$3"
testdir="$4"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xdotool, openbox, trayer, imagemagick, iputils-ping" xdotool openbox trayer import ping
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD

vpn_net 31290 attach
started=$(date +%s.%N)

mkdir -p -m 700 "$work/b"
printf '{\n  "server": "192.168.77.2:%s",\n  "server_fp": "%s",\n  "port": 40651,\n  "features": {"vpn": true}\n}\n' \
  "$vpn_port" "$server_fp" >"$work/b/tolva.json"
start_in b "$n2" 40651 乙机
take_password b vpn-ui-pw-4
mkdir -p -m 700 "$work/a"
printf '{\n  "server": "192.168.77.2:%s",\n  "server_fp": "%s",\n  "port": 40650,\n  "ui": {"lang": "en"}\n}\n' \
  "$vpn_port" "$server_fp" >"$work/a/tolva.json"
start_in a "$n1" 40650 甲机
B=$(my_id b)
[ -n "$B" ] || { fail "B has no device ID"; exit 1; }

start_desktop a 1280x800
TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library" start_app a
ui_wait my-id 90 >/dev/null || fail "no my-id: $(cat "$work/app-a.out")"
ui_fill peer-id "$B"
ui_wait "layer-$B" 60 >/dev/null || fail "no session page for B"
# The desktop tab asks first; that prompt is not the VPN's.
ui_wait password-field 90 >/dev/null || fail "the desktop tab did not ask for B's password"
ui_close password-cancel password-field 20 || fail "the desktop's prompt stayed"
ui_click session-tab-4
ui_wait vpn-switch 60 >/dev/null || fail "no VPN tab: $(tail -5 "$work/app-a.out")"
ui_wait vpn-state "VPN off" 20 >/dev/null || fail "the switch does not start off"
stamp "VPN tab"

# ---- on, with two networks: one prompt, then the tunnel
ui_fill vpn-routes "10.99.0.0/24, 10.98.0.0/24"
# A click the switch took leaves it busy (disabled) until the prompt.
ui_press vpn-switch 'ui_enabled vpn-switch && ui_wait vpn-state "VPN off" 1 >/dev/null' \
  'ui_wait password-field 30 >/dev/null' || ui_wait password-field 60 >/dev/null ||
  fail "no password prompt: $(text_of vpn-status 2>/dev/null)"
ui_shot vpn-password
ui_password password-field vpn-ui-pw-4 30 || fail "the prompt stayed open"
ui_match vpn-status '^本机 tolva 10\.77\.0\.2 ↔ 对方 tolva 10\.77\.0\.1，路由 10\.99\.0\.0/24 10\.98\.0\.0/24' 90 ||
  fail "status after on: '$(text_of vpn-status 2>/dev/null)'"
ui_wait vpn-state "VPN on" 30 >/dev/null || fail "the switch is not on: '$(text_of vpn-state 2>/dev/null)'"
ui_gone password-field 2 || fail "a second prompt"
addr=$(ip -o -4 addr show dev tolva 2>&1)
routes=$(ip -4 route show dev tolva 2>&1)
grep -q "inet 10.77.0.2/32" <<<"$addr" || fail "A's address: $addr"
grep -q "^10.99.0.0/24 " <<<"$routes" && grep -q "^10.98.0.0/24 " <<<"$routes" ||
  fail "A's routes: $routes"
ping -c1 -W10 10.77.0.1 >"$work/ping.out" 2>&1 || fail "ping: $(cat "$work/ping.out")"
ui_shot vpn-on
stamp "on"

# ---- off removes the adapter
ui_press vpn-switch 'ui_enabled vpn-switch && ui_wait vpn-state "VPN on" 1 >/dev/null' \
  'ui_wait vpn-state "VPN off" 30 >/dev/null' || ui_wait vpn-state "VPN off" 60 >/dev/null ||
  fail "the switch did not go off: '$(text_of vpn-status 2>/dev/null)'"
ui_wait vpn-status "VPN off" 30 >/dev/null || fail "status after off: '$(text_of vpn-status 2>/dev/null)'"
tun_gone "$n1" 30 || fail "A's adapter after off"
tun_gone "$n2" 30 || fail "B's adapter after off"
ui_shot vpn-off
stamp "ui_vpn_e2e"
if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- A's log"; tail -20 "$work/a.log"
fi
exit $failed
