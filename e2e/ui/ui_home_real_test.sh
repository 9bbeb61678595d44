#!/usr/bin/env bash
# The home page in a real window over the real library, its daemon in the program's process, with
# a second daemon B beside it: an address typed in the connect box opens B's session, B shows as
# connected in the recent list (its dot in a screenshot) and its system is remembered, the star
# saves a favourite, an unused port turns offline; B refused because A takes keys only raises the
# refused banner, whose button turns approval on so that B's next request raises A's prompt;
# B's presented camera comes and goes; the account signs in with a second step and out against
# the test web service. One run of the program does it all.
set -u
ui_app="$1"
library="$2"
tolva="$3"
vqs="$4"
testdir="$5"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"
service="$here/../testsupport/web_service.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD

# The value at a path of keys in A's tolva.json, as JSON.
a_conf() {
  python3 - "$work/a/tolva.json" "$@" <<'PY'
import json, sys
v = json.load(open(sys.argv[1]))
for k in sys.argv[2:]:
    v = v.get(k) if isinstance(v, dict) else None
print(json.dumps(v, ensure_ascii=False, separators=(",", ":")))
PY
}
a_conf_is() {  # SECS EXPECTED KEY…: polls until A's tolva.json holds that value
  local until=$((SECONDS + $1)) want=$2
  shift 2
  while [ "$SECONDS" -lt "$until" ]; do
    [ "$(a_conf "$@")" = "$want" ] && return 0
    sleep 0.2
  done
  return 1
}
ui_first() {  # ID1 ID2 SECS: prints whichever control shows first
  python3 - "$ui_map" "$1" "$2" "$3" <<'PY'
import json, sys, time
path, a, b, secs = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
deadline = time.monotonic() + secs
while time.monotonic() < deadline:
    try:
        m = json.load(open(path))
    except (OSError, ValueError):
        m = {}
    for k in (a, b):
        if k in m:
            print(k)
            sys.exit(0)
    time.sleep(0.1)
PY
}
pA=40460 pB=40461 unused=40469
start_directory 31260

# The account service: a mailed code, then a second step.
cat >"$work/web.json" <<'JSON'
{"rules": [
  {"path": "/api/login", "match": {"type": "email_code", "tfaCode": "222222"},
   "body": {"type": "access_token", "access_token": "tok-t", "user": {"name": "tee"}}},
  {"path": "/api/login", "match": {"username": "t@b.cn", "password": "111111"},
   "body": {"type": "tfa_check", "secret": "S9", "user": {"name": "tee"}}},
  {"path": "/api/login", "match": {"password": ""}, "body": {"type": "email_otp_sent"}}
], "devices": []}
JSON
# It takes a port the kernel gives, which no other socket of the run can hold.
python3 "$service" --script "$work/web.json" --log "$work/web.log" \
  >"$work/web.out" 2>"$work/web.err" &
web_pid=$!
pids+=($web_pid)
wait_for "$work/web.out" up 30 || fail "web service did not start: $(cat "$work/web.err")"
pW=$(awk '/^up /{print $2; exit}' "$work/web.out")
web_state() { kill -0 "$web_pid" 2>/dev/null && echo "(service up)" || echo "(service gone: $(cat "$work/web.err"))"; }
touch "$work/web.log"

# A takes trusted keys only: no password, no one-time password, no approval.
write_config a "$pA"
python3 - "$work/a/tolva.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c.update({"name": "甲机", "accept_otp": False, "accept_click": False, "ui": {"lang": "en"},
          "features": {"present": True}})
json.dump(c, open(sys.argv[1], "w"), ensure_ascii=False, indent=2)
PY
printf '{"api": "http://127.0.0.1:%s/"}' "$pW" >"$work/a/account.json"
start b "$pB" 乙机
take_password b pw-of-b
B=$(id_of b)

started=$(date +%s.%N)
at() { echo "$1: $(python3 -c "import time;print(round(time.time()-$started,1))") s"; }
export TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library"
start_desktop a 1280x800
start_app a
ui_wait my-id 60 >/dev/null || fail "no my-id: $(cat "$work/app-a.out")"
for i in $(seq 300); do
  A=$(text_of my-id 2>/dev/null | tr -d ' ')
  [[ "$A" =~ ^[0-9]{9}$ ]] && break
  sleep 0.1
done
[[ "$A" =~ ^[0-9]{9}$ ]] || fail "A has no device ID: '$(text_of my-id 2>/dev/null)' $(tail -5 "$work/a/tolva.log" 2>/dev/null)"

# ---- B's session by address: connected in the recent list, its system remembered, starred.
ui_type peer-id "127.0.0.1:$pB"
xdotool key Return
at "B's session"
ui_wait "layer-127.0.0.1:$pB" 10 >/dev/null || fail "no session page for B"
a_conf_is 20 '"linux"' ui desk "127.0.0.1:$pB" peer_os ||
  fail "B's system not remembered: $(a_conf ui desk)"
ui_wait session-dot connected 20 >/dev/null || fail "the session's dot: $(text_of session-dot 2>/dev/null)"
# The desktop tab in front opens B's desktop, which asks for B's password: not given here.
ui_wait password-field 20 >/dev/null || fail "the desktop tab did not ask for B's password"
ui_click password-cancel
ui_gone password-field 10 || fail "the password prompt stayed"
ui_click strip-home
# "connected", then the path and its round trip once the path table has measured one.
for i in $(seq 200); do
  sub=$(text_of "device-sub-127.0.0.1:$pB" 2>/dev/null)
  [[ "$sub" == "127.0.0.1:$pB  ·  connected"* ]] && break
  sleep 0.1
done
[[ "$sub" == "127.0.0.1:$pB  ·  connected"* ]] || fail "B in recent: '$sub'"
# The map may run a frame ahead of the screen.
read -r x y w h < <(ui_wait "dot-127.0.0.1:$pB" 5)
until=$((SECONDS + 5))
while got=$(ui_pixel $((x + w / 2)) $((y + h / 2))); [ "${got^^}" != 43A047 ] && [ "$SECONDS" -lt "$until" ]; do
  sleep 0.1
done
[ "${got^^}" = 43A047 ] || fail "B's dot is #$got, not #43A047"
ui_shot home-real
at "B connected"
ui_click "star-127.0.0.1:$pB"
for i in $(seq 50); do
  a_conf ui favorites | grep -q "{\"id\":\"127.0.0.1:$pB\"" && break
  sleep 0.2
done
a_conf ui favorites | grep -q "{\"id\":\"127.0.0.1:$pB\"" || fail "the star stored $(a_conf ui favorites)"

# ---- a recent peer on an unused port is offline once checked
ui_click peer-id
xdotool key ctrl+a BackSpace
ui_type peer-id "127.0.0.1:$unused"
xdotool key Return
ui_wait "strip-close-127.0.0.1:$unused" 10 >/dev/null || fail "no session for the unused port"
ui_click "strip-close-127.0.0.1:$unused"
ui_click strip-home
ui_wait layer-home 5 >/dev/null || fail "not back home"
ui_click probe
ui_wait "device-sub-127.0.0.1:$unused" "127.0.0.1:$unused  ·  offline" 10 >/dev/null ||
  fail "the unused port: '$(text_of "device-sub-127.0.0.1:$unused" 2>/dev/null)'"

echo "at the refusal: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
# ---- refused, approval turned on, then B's request asks A
timeout 60 "$vqs" --dir "$work/b" "127.0.0.1:$pA" ls '~' >"$work/ls1.out" 2>&1 && fail "ls got through: $(cat "$work/ls1.out")"
ui_wait refused-banner 20 >/dev/null || fail "no refused banner after: $(cat "$work/ls1.out")"
banner=$(text_of refused-banner)
[[ "$banner" == *乙机*文件* ]] || fail "the banner names not B and the service: $banner"
ui_shot refused-real
ui_click refused-click
a_conf_is 10 true accept_click || fail "refused-click stored accept_click $(a_conf accept_click)"
ui_wait toast "On: have them connect again and you will be asked" 5 >/dev/null ||
  fail "no refused_click_done toast: $(text_of toast 2>/dev/null)"
timeout 60 "$vqs" --dir "$work/b" "127.0.0.1:$pA" ls '~' >"$work/ls2.out" 2>&1 &
ls2=$!
pids+=($ls2)
ui_wait ask-dialog 30 >/dev/null || fail "no prompt for B's second ls: $(cat "$work/ls2.out")"
ui_shot prompt-real
ui_click ask-allow
wait "$ls2"
rc=$?
[ "$rc" = 0 ] || fail "the allowed ls ended with $rc: $(cat "$work/ls2.out")"

echo "at the camera: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
# ---- B presents its camera to A while its request is open
python3 "$client" req "$work/b/tolva.sock" "{\"op\":\"present\",\"peer\":\"$A\",\"what\":\"camera\"}" \
  >"$work/present.out" 2>&1 &
present=$!
pids+=($present)
# A asks first: B was let in once, not remembered.
until=$((SECONDS + 30))
while [ "$SECONDS" -lt "$until" ]; do
  got=$(ui_first "float-present:$B:camera" ask-allow 2)
  [ "$got" = ask-allow ] && ui_click ask-allow
  [ "$got" = "float-present:$B:camera" ] && break
done
ui_wait "float-present:$B:camera" 1 >/dev/null || fail "no floating window for B's camera: $(cat "$work/present.out")"
kill "$present"
ui_gone "float-present:$B:camera" 15 || fail "the floating window stayed after the presenter ended"

echo "at the account: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
# ---- the account: a mailed code, the second step, the signed-in row, signing out
ui_click tab-account
ui_click account-login
ui_type account-email "t@b.cn"
ui_click account-next
ui_wait account-code 10 >/dev/null || fail "no code field: $(text_of account-error 2>/dev/null) $(web_state)"
ui_type account-code "111111"
ui_click account-next
ui_wait account-tfa-hint "Two-step verification is on: enter the 6-digit code from your authenticator app" 10 >/dev/null ||
  fail "second step: '$(text_of account-tfa-hint 2>/dev/null)' $(text_of account-error 2>/dev/null)"
ui_type account-tfa "222222"
ui_click account-tfa-verify
ui_gone LoginDialog 10 || fail "the dialog stayed: $(text_of account-error 2>/dev/null)"
ui_click nav-settings
ui_wait account-row "☻  t@b.cn" 10 >/dev/null || fail "signed-in row: '$(text_of account-row 2>/dev/null)'"
ui_click account-logout
ui_gone account-row 10 || fail "the signed-in row stayed"
ui_wait account-login-row 5 >/dev/null || fail "no sign-in row after signing out"
wait_for "$work/web.log" '"/api/logout"' 10 || fail "the service logged no logout"

echo "ui_home_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- A's log"; tail -40 "$work/a/tolva.log" 2>/dev/null
fi
exit $failed
