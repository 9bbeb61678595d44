#!/usr/bin/env bash
# The meeting relay end to end: daemon R with "meet_relay" holds room r1 with the members M1 and
# M2 (a synthetic camera and a private X screen); the members lists and states, watching M2's
# camera and screen through R, the idle close and the leave; then the room names and a daemon
# that is no relay.
set -u
tolva="$1"
testdir="$2"
here="$(dirname "$0")"
client="$here/ctl_client.py"
meet="$here/meet_client.py"

for tool in Xvfb xdotool ffmpeg; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool missing (Debian packages xvfb, xdotool, ffmpeg)"
    exit 77
  fi
done

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_NO_AV1 VQ_CAMERA_FAKE PULSE_SERVER

start_xvfb 1280x720
start_directory 31190

mkdir -p -m 700 "$work/r"
printf '{\n  "server": "127.0.0.1:31190",\n  "server_fp": "%s",\n  "port": 40360,\n  "meet_relay": true\n}\n' \
  "$server_fp" >"$work/r/tolva.json"
start r 40360 中继机
start m1 40361 一号机
VQ_CAMERA_FAKE=1 start m2 40362 二号机
R=127.0.0.1:40360
M2=127.0.0.1:40362

for d in r m1 m2; do
  req $d '{"op":"settings","set":{"password":"right-horse-7","auth":"password"}}' >/dev/null
done
prove() {  # from to-address
  [ "$(req "$1" "{\"op\":\"auth\",\"peer\":\"$2\",\"password\":\"right-horse-7\"}")" = \
    '{"ok":true,"why":null}' ] || fail "password proof $1 to $2"
}
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1])
for k in sys.argv[2:]: v=v[k]
print(v)' "$@"; }
id_of() {  # name: the device ID once the directory gave one
  local i got
  for i in $(seq 100); do
    got=$(field "$(req "$1" '{"op":"status"}')" server id 2>/dev/null)
    [ -n "$got" ] && [ "$got" != None ] && { echo "$got"; return; }
    sleep 0.1
  done
  fail "no ID for $1" >&2
}
# Everyone has its device ID before the first connection, so the relay knows the members by it
# and reaches them by it. The members prove themselves to the relay by its address, once the
# relay's connections to them run over their direct paths.
idR=$(id_of r)
id1=$(id_of m1)
id2=$(id_of m2)
prove r "$id1"
prove r "$id2"
for m in m1 m2; do
  wait_for "$work/$m.log" "\[$idR\] 改走 #[0-9]* $R Direct" 15 ||
    fail "the relay's connection to $m did not go direct: $(grep 改走 "$work/$m.log")"
done
prove m1 $R
prove m2 $R
R=$idR

# ---- room names and a daemon that is no relay
room64=$(python3 -c 'print("会" * 64)')
room65=$(python3 -c 'print("会" * 65)')
got=$(python3 "$meet" reply "$work/m1/tolva.sock" $R "{\"svc\":\"meet\",\"room\":\"$room64\"}")
[ "$got" = '{"ok":true}' ] || fail "64 characters: $got"
got=$(python3 "$meet" reply "$work/m1/tolva.sock" $R "{\"svc\":\"meet\",\"room\":\"$room65\"}")
[ "$got" = '{"ok":false,"why":"房间名不对（1 到 64 个字符，不能有冒号）"}' ] || fail "65 characters: $got"
got=$(python3 "$meet" reply "$work/m1/tolva.sock" $R '{"svc":"meet","room":"a:b"}')
[ "$got" = '{"ok":false,"why":"房间名不对（1 到 64 个字符，不能有冒号）"}' ] || fail "colon: $got"
prove m1 $M2
got=$(python3 "$meet" reply "$work/m1/tolva.sock" $M2 '{"svc":"meet","room":"r1"}')
[ "$got" = '{"ok":false,"why":"二号机 不是会议中继（tolva.json 的 meet_relay）"}' ] ||
  fail "no relay: $got"

# ---- the meeting
timeout 120 python3 "$meet" meeting "$work/m1/tolva.sock" "$work/m2/tolva.sock" $R \
  "$work/r.log" "$work/m2.log" 2>&1 | tee "$work/meeting.out"
grep -q '^ok$' "$work/meeting.out" || tail -30 "$work/r.log"
grep -q '^ok$' "$work/meeting.out" || fail "the meeting did not finish"

[ $failed = 0 ] && echo "tolva meet: all checks passed"
exit $failed
