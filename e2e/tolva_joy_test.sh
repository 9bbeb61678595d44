#!/usr/bin/env bash
# The gamepad relay between two daemons in a private network namespace: a local program sends
# {"op":"joy"} to daemon A, which opens the peer service joy on daemon B, whose controller is a
# UDP port on B's machine. Refusals (feature not granted, no joy configured), the relay itself
# with its statistics, a second program taking the relay over, a controller that comes up late,
# an IPv6 target, and the end when the program or B goes.
set -u
tolva="$1"
testdir="$2"
here="$(dirname "$0")"
client="$here/ctl_client.py"
joytools="$here/joy_tools.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

start_directory 31195

mkdir -p -m 700 "$work/b"
printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": 40401,\n  "joy": "127.0.0.1:40409"\n}\n' \
  "$server_port" "$server_fp" >"$work/b/tolva.json"
start a 40400 甲机
start b 40401 乙机
start c 40402 丙机
mkdir -p -m 700 "$work/d"
printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": 40403,\n  "joy": "127.0.0.1"\n}\n' \
  "$server_port" "$server_fp" >"$work/d/tolva.json"
start d 40403 丁机
B=127.0.0.1:40401
C=127.0.0.1:40402
D=127.0.0.1:40403
for host in b c d; do
  req $host '{"op":"settings","set":{"password":"right-horse-7","auth":"password"}}' >/dev/null
done
for peer in $B $C; do
  [ "$(req a "{\"op\":\"auth\",\"peer\":\"$peer\",\"password\":\"right-horse-7\"}")" = \
    '{"ok":true,"why":null}' ] || fail "password proof to $peer"
done

# ---- refusals
# D has not admitted A yet: its refusal, with the proof it would take, reaches the program.
got=$(python3 "$joytools" program "$work/a/tolva.sock" "$D" 0 | head -1)
echo "$got" | grep -q '"reply": {"ok": false, "why": "[^"]' || fail "joy not granted: $got"
echo "$got" | grep -q '"auth": "' || fail "refusal without auth: $got"
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$D\",\"password\":\"right-horse-7\"}")" = \
  '{"ok":true,"why":null}' ] || fail "password proof to $D"
for host in c d; do req $host '{"op":"settings","set":{"features":{"joy":true}}}' >/dev/null; done
got=$(python3 "$joytools" program "$work/a/tolva.sock" "$C" 0 | head -1)
echo "$got" | grep -qF '{"reply": {"ok": false, "why": "丙机 没配遥控（tolva.json 的 joy）"}, "t": ' ||
  fail "no joy configured: $got"

# ---- the relay
req b '{"op":"settings","set":{"features":{"joy":true}}}' >/dev/null
python3 "$joytools" controller 127.0.0.1 40409 "$work/ctl.log" &
pids+=($!)
controller=$!
wait_for "$work/ctl.log" '^up$' 5 || fail "controller not up"
python3 "$joytools" program "$work/a/tolva.sock" "$B" 50 --bad --hold 2.5 >"$work/prog.out"
head -1 "$work/prog.out" | grep -q '"reply": {"ok": true, "why": "127.0.0.1:40409"}' ||
  fail "relay reply: $(head -1 "$work/prog.out")"
first=$(grep -m1 '"kind": 34' "$work/prog.out")
echo "$first" | grep -q '"text": "{\\"acks\\":0,\\"offset_ms\\":null,\\"relayed\\":0,\\"stale\\":0,\\"t\\":\\"stats\\"}"' ||
  fail "first stats: $first"
[ "$(grep -c '^72$' "$work/ctl.log")" = 50 ] || fail "controller got $(grep -c '^72$' "$work/ctl.log") packets"
grep -v '^72$' "$work/ctl.log" | grep -qv '^up$' && fail "a bad packet reached the controller"
replies=$(grep -c '"kind": 33' "$work/prog.out")
[ "$replies" -ge 45 ] || fail "controller replies at the program: $replies"
grep '"kind": 33' "$work/prog.out" | grep -qv '"hex": "000102030405060708090a0b0c0d0e0f10111213"' &&
  fail "a reply changed on its way"
relayed=$(grep '"kind": 34' "$work/prog.out" | grep -o 'relayed\\":[0-9]*' | grep -o '[0-9]*$' |
  awk '{s+=$1} END {print s+0}')
[ "$relayed" = 50 ] || fail "relayed sums to $relayed"
wait_for "$work/b.log" "\] 遥控结束" 5 || fail "no end line on B"
grep -q "\] 遥控：转给 127.0.0.1:40409" "$work/b.log" || fail "no start line on B"
grep -q "遥控 $B 结束" "$work/a.log" || fail "no end line on A"

# ---- a second program takes the controller's replies over from the first
python3 "$joytools" program "$work/a/tolva.sock" "$B" 150 --hold 1 >"$work/p1.out" &
p1=$!
wait_for "$work/p1.out" '"kind": 33' 5 || fail "first program got no reply"
sleep 0.5
python3 "$joytools" program "$work/a/tolva.sock" "$B" 50 --hold 1 >"$work/p2.out"
wait "$p1"
took=$(head -1 "$work/p2.out" | grep -o '"t": [0-9.]*' | grep -o '[0-9.]*$')
[ -n "$took" ] || fail "second program: $(head -1 "$work/p2.out")"
late=$(grep '"kind": 33' "$work/p1.out" | grep -o '"t": [0-9.]*' | grep -o '[0-9.]*$' |
  awk -v took="${took:-0}" '$1 > took + 0.1' | wc -l)
[ "$late" = 0 ] || fail "the first program still got $late replies after the second took over"
# The second program's packets and what the first sent after the take-over are answered to it.
replies2=$(grep -c '"kind": 33' "$work/p2.out")
[ "$replies2" -ge 50 ] || fail "second program got $replies2 replies"

# ---- a controller port that refuses at first (ICMP), then answers
kill "$controller"
wait "$controller" 2>/dev/null
python3 "$joytools" controller 127.0.0.1 40409 "$work/ctl2.log" --late 1 &
pids+=($!)
python3 "$joytools" program "$work/a/tolva.sock" "$B" 100 --hold 0.5 >"$work/p3.out"
got=$(grep -c '^72$' "$work/ctl2.log")
[ "$got" -gt 0 ] && [ "$got" -lt 100 ] || fail "late controller got $got of 100 packets"
[ "$(grep -c '"kind": 33' "$work/p3.out")" -ge $((got - 5)) ] ||
  fail "replies after the refusals: $(grep -c '"kind": 33' "$work/p3.out") for $got packets"

# ---- an IPv6 target: the socket towards it is an IPv6 one
mkdir -p -m 700 "$work/e"
printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": 40404,\n  "joy": "[::1]:40419"\n}\n' \
  "$server_port" "$server_fp" >"$work/e/tolva.json"
start e 40404 戊机
E=127.0.0.1:40404
req e '{"op":"settings","set":{"password":"right-horse-7","auth":"password","features":{"joy":true}}}' >/dev/null
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$E\",\"password\":\"right-horse-7\"}")" = \
  '{"ok":true,"why":null}' ] || fail "password proof to $E"
python3 "$joytools" controller ::1 40419 "$work/ctl6.log" &
pids+=($!)
wait_for "$work/ctl6.log" '^up$' 5 || fail "IPv6 controller not up"
python3 "$joytools" program "$work/a/tolva.sock" "$E" 10 --hold 2 >"$work/p6.out" &
p6=$!
wait_for "$work/p6.out" '"kind": 33' 5 || fail "no reply from the IPv6 controller: $(head -1 "$work/p6.out")"
head -1 "$work/p6.out" | grep -q '"why": "\[::1\]:40419"' || fail "IPv6 reply: $(head -1 "$work/p6.out")"
sock=$(ss -Huanp | grep "pid=$pid_e," | grep -F '[::1]:40419')
echo "$sock" | grep -Eq '^[A-Z]+ +[0-9]+ +[0-9]+ +\[::1\]:[0-9]+ +\[::1\]:40419 ' ||
  fail "no IPv6 socket towards the controller: $(ss -Huanp | grep "pid=$pid_e,")"
wait "$p6"

# ---- a target without a port

got=$(python3 "$joytools" program "$work/a/tolva.sock" "$D" 0 | head -1)
echo "$got" | grep -q '"reply": {"ok": false, "why": "连不上遥控目标 127.0.0.1：' ||
  fail "target without a port: $got"

# ---- B's stream ends: the program's connection closes soon after
python3 "$joytools" program "$work/a/tolva.sock" "$B" 0 --hold 20 >"$work/prog2.out" &
prog=$!
wait_for "$work/prog2.out" '"kind": 34' 10 || fail "second relay did not start"
kill "$pid_b"
killed=$(date +%s.%N)
wait_for "$work/prog2.out" '"closed"' 5 || fail "the program's connection stayed open"
closed=$(grep -o '"closed": [0-9.]*' "$work/prog2.out" | grep -o '[0-9.]*$')
awk "BEGIN{exit !($closed - $killed < 0.5)}" || fail "closed $(awk "BEGIN{print $closed - $killed}") s after B went"
wait_for "$work/a.log" "遥控 $B：对方那条流断了" 5 || fail "no warning on A"
wait "$prog" 2>/dev/null

[ $failed = 0 ] && echo "tolva joy: all checks passed"
exit $failed
