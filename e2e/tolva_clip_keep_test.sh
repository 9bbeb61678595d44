#!/usr/bin/env bash
# Clipboard always-sync between two daemons on their own Xvfb screens, the peer named by its
# device ID: keep with its watch, the lists in both files, a peer that goes away and comes back
# (back-off, kick, the start point), a restart of the keeping side, keeps, unkeep and the
# refusals of auto.
set -u
tolva="$1"
testdir="$2"
here="$(dirname "$0")"
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, xdotool, xclip" Xvfb xdotool xclip
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_TEST_CLIP_BPS

start_xvfb 320x240 a
start_xvfb 320x240 b
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1])
for k in sys.argv[2:]: v=v[int(k)] if isinstance(v, list) else v[k]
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
# A control request whose frames go to a file as they come, for as long as the daemon sends.
watch() {  # name request file
  python3 -u - "$work/$1/tolva.sock" "$2" >"$3" 2>"$3.err" <<'EOF' &
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
body = sys.argv[2].encode()
s.sendall(struct.pack(">I", len(body)) + body)
buf = b""
while True:
    data = s.recv(65536)
    if not data:
        break
    buf += data
    while len(buf) >= 4 and len(buf) >= 4 + struct.unpack(">I", buf[:4])[0]:
        n = struct.unpack(">I", buf[:4])[0]
        print(buf[4:4 + n].decode())
        buf = buf[4 + n:]
EOF
  watch_pid=$!
  pids+=($watch_pid)
}
digest() { printf 't%s' "$1" | sha256sum | cut -d' ' -f1; }

start_directory 31200
DISPLAY=$display_a start a 40370 甲机
DISPLAY=$display_b start b 40371 乙机
B=$(id_of b)
take_password b right-horse-7
prove_password a "$B" right-horse-7

# keep: the answer, connecting or on, and on must come.
clip_in "$display_a" "before keep"
watch a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"keep\"}" "$work/keep.out"
wait_for "$work/keep.out" '"state":"on"' 20 || fail "keep: $(cat "$work/keep.out")"
[ "$(head -1 "$work/keep.out")" = '{"ok":true}' ] || fail "keep answer: $(cat "$work/keep.out")"
sed -n 2p "$work/keep.out" | grep -Eq '^\{"ev":"state","state":"(connecting|on)"\}$' ||
  fail "keep's second frame: $(cat "$work/keep.out")"

# A text copied on A reaches B; the files name B.
sleep 2
clip_in "$display_a" "kept text"
wait_clip "$display_b" "kept text" 5 || fail "A's text on B: $(clip_out "$display_b")"
wait_for "$work/keep.out" '"dir":"out","ev":"done","kind":"text","text":"kept text"' 5 ||
  fail "no done out: $(cat "$work/keep.out")"
python3 - "$work/a/tolva.json" "$B" <<'EOF' || fail "tolva.json: $(cat "$work/a/tolva.json")"
import json, sys
assert json.load(open(sys.argv[1]))["clip_keep"] == [sys.argv[2]]
EOF
want="{\"$B\":\"$(digest "kept text")\"}"
[ "$(cat "$work/a/clip_keep.json")" = "$want" ] || fail "clip_keep.json: $(cat "$work/a/clip_keep.json")"
[ ! -e "$work/a/clip_keep.json.tmp" ] || fail "clip_keep.json.tmp left"

# B goes away: one warning, then wait 3, 5, 10, 20 …
kill "$pid_b"
wait "$pid_b" 2>/dev/null
wait_for "$work/keep.out" '"retry":3,' 20 || fail "no retry 3: $(tail -3 "$work/keep.out")"
[ "$(grep -c "剪贴板一直同步：跟 $B 断了：" "$work/a.log")" = 1 ] || fail "disconnect warnings: $(grep 剪贴板一直同步 "$work/a.log")"
clip_in "$display_a" "while B was down"
wait_for "$work/keep.out" '"retry":20,' 90 || fail "no retry 20: $(tail -5 "$work/keep.out")"
retries=$(grep -o '"retry":[0-9]*' "$work/keep.out" | cut -d: -f2 | tr '\n' ' ')
[ "$retries" = "3 5 10 20 " ] || fail "retries: $retries"
# A kick ends the wait of 20 s at once: the next attempt begins.
lines=$(wc -l <"$work/keep.out")
req a '{"op":"clip","peer":"","act":"kick"}' | grep -qx '{"ok":true}' || fail "kick answer"
for i in $(seq 50); do
  tail -n +"$((lines + 1))" "$work/keep.out" | grep -q '"state":"connecting"' && break
  sleep 0.1
done
tail -n +"$((lines + 1))" "$work/keep.out" | grep -q '"state":"connecting"' ||
  fail "kick did not end the wait: $(tail -3 "$work/keep.out")"

# B back (and a kick for the wait that began meanwhile): on, and what A copied meanwhile.
DISPLAY=$display_b start b 40371 乙机
lines=$(wc -l <"$work/keep.out")
for i in $(seq 60); do
  tail -n +"$((lines + 1))" "$work/keep.out" | grep -q '"state":"on"' && break
  req a '{"op":"clip","peer":"","act":"kick"}' >/dev/null
  sleep 0.5
done
tail -n +"$((lines + 1))" "$work/keep.out" | grep -q '"state":"on"' ||
  fail "not on again: $(tail -3 "$work/keep.out")"
wait_clip "$display_b" "while B was down" 10 || fail "the text of the outage on B: $(clip_out "$display_b")"
# B shows the text before its answer reaches A: the watch stays until A reports it done.
wait_for "$work/keep.out" '"text":"while B was down"' 20 || fail "no done for the outage's text"
kill "$watch_pid"

# A restarted: the task starts by itself, with both clipboards unchanged nothing crosses.
# The list as a user may leave it: B twice, an empty text, a peer A holds nothing for.
stored=$(cat "$work/a/clip_keep.json")
kill "$pid_a"
wait "$pid_a" 2>/dev/null
python3 - "$work/a/tolva.json" "$B" <<'EOF'
import json, sys
c = json.load(open(sys.argv[1]))
c["clip_keep"] = [sys.argv[2], sys.argv[2], "", "127.0.0.1:40999"]
json.dump(c, open(sys.argv[1], "w"))
EOF
DISPLAY=$display_a start a 40370 甲机
wait_for "$work/a.log" "剪贴板一直同步：$B\$" 10 || fail "no start line: $(grep 剪贴板 "$work/a.log")"
grep -q "剪贴板一直同步：127.0.0.1:40999 本机没有它的密码、也没有密钥，不自动连，从名单去掉" "$work/a.log" ||
  fail "no drop line: $(grep 剪贴板 "$work/a.log")"
python3 - "$work/a/tolva.json" "$B" <<'EOF' || fail "list after the start: $(cat "$work/a/tolva.json")"
import json, sys
assert json.load(open(sys.argv[1]))["clip_keep"] == [sys.argv[2], sys.argv[2], ""]
EOF
watch a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"watch\"}" "$work/watch.out"
wait_for "$work/watch.out" '"state":"on"' 30 || fail "not on after the restart: $(cat "$work/watch.out")"
sleep 3
! grep -q '"ev":"done"' "$work/watch.out" || fail "content crossed after the restart: $(cat "$work/watch.out")"
[ "$(cat "$work/a/clip_keep.json")" = "$stored" ] || fail "digest changed: $(cat "$work/a/clip_keep.json")"

# keeps, unkeep: both files cleaned, the watcher ends.
out=$(req a '{"op":"clip","peer":"","act":"keeps"}')
[ "$out" = "{\"ok\":true,\"peers\":[{\"peer\":\"$B\",\"state\":\"on\"}]}" ] || fail "keeps: $out"
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"unkeep\"}")
[ "$out" = '{"found":true,"ok":true}' ] || fail "unkeep: $out"
wait_for "$work/watch.out" '^{"ev":"end","ok":true,"why":"同步关了"}$' 10 ||
  fail "watcher did not end: $(cat "$work/watch.out")"
python3 - "$work/a/tolva.json" <<'EOF' || fail "tolva.json after unkeep: $(cat "$work/a/tolva.json")"
import json, sys
assert json.load(open(sys.argv[1]))["clip_keep"] == [""]
EOF
[ "$(cat "$work/a/clip_keep.json")" = '{}' ] || fail "clip_keep.json: $(cat "$work/a/clip_keep.json")"
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"unkeep\"}")
[ "$out" = '{"found":false,"ok":true}' ] || fail "unkeep again: $out"

# auto for a peer A holds nothing for.
out=$(req a '{"op":"clip","peer":"127.0.0.1:40999","act":"auto"}')
[ "$out" = '{"ok":false,"why":"还没认证过这台，剪贴板同步不自动开","auth":null}' ] ||
  [ "$out" = '{"ok":false,"why":"还没认证过这台，剪贴板同步不自动开"}' ] || fail "auto unknown: $out"
out=$(req a '{"op":"clip","peer":"","act":"keeps"}')
[ "$out" = '{"ok":true,"peers":[]}' ] || fail "keeps after auto: $out"
# B stops taking passwords (a proved password may use every service, so B has to refuse A
# itself): the running task is refused at its next request, forgets B in both files, shows auth
# and stays parked; a new keep answers B's refusal.
watch a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"keep\"}" "$work/keep2.out"
wait_for "$work/keep2.out" '"state":"on"' 20 || fail "keep again: $(cat "$work/keep2.out")"
grep -q "\"$B\"" "$work/a/tolva.json" || fail "B not listed again: $(cat "$work/a/tolva.json")"
req b '{"op":"settings","set":{"password":""}}' >/dev/null
kill "$pid_b"
wait "$pid_b" 2>/dev/null
DISPLAY=$display_b start b 40371 乙机
wait_for "$work/a.log" "剪贴板一直同步：$B 不让连了，停掉、不再记着：" 30 ||
  fail "no refusal warning: $(grep 剪贴板一直同步 "$work/a.log" | tail -3)"
wait_for "$work/keep2.out" '"state":"auth"' 5 || fail "no auth state: $(tail -3 "$work/keep2.out")"
! grep -q "\"$B\"" "$work/a/tolva.json" || fail "B still listed: $(cat "$work/a/tolva.json")"
! grep -q "$B" "$work/a/clip_keep.json" || fail "B still in clip_keep.json"
attempts=$(grep -c '"state":"connecting"' "$work/keep2.out")
sleep 4
[ "$(grep -c '"state":"connecting"' "$work/keep2.out")" = "$attempts" ] || fail "parked task tried again"
tail -1 "$work/keep2.out" | grep -q '"state":"auth"' || fail "not parked: $(tail -3 "$work/keep2.out")"
out=$(req a '{"op":"clip","peer":"","act":"keeps"}')
field "$out" peers 0 state | grep -qx auth || fail "keeps while parked: $out"
kill "$watch_pid"
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"keep\"}")
[ "$(field "$out" ok)" = False ] && [ "$(field "$out" why)" != None ] || fail "keep refused: $out"
out=$(req a '{"op":"clip","peer":"","act":"keeps"}')
[ "$out" = '{"ok":true,"peers":[]}' ] || fail "keeps after the refusal: $out"

# B takes the password again and A proves it, as before the refusal.
take_password b right-horse-7
prove_password a "$B" right-horse-7 "A proves B's password again"

# B down: auto does not stay, keep does, retrying under its watch.
kill "$pid_b"
wait "$pid_b" 2>/dev/null
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"auto\"}")
[ "$(field "$out" why)" = "对方现在连不上，剪贴板同步没开" ] || fail "auto while B is down: $out"
out=$(req a '{"op":"clip","peer":"","act":"keeps"}')
[ "$out" = '{"ok":true,"peers":[]}' ] || fail "keeps after auto: $out"
watch a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"keep\"}" "$work/keep3.out"
wait_for "$work/keep3.out" '"retry":5,' 30 || fail "keep while B is down: $(cat "$work/keep3.out")"
[ "$(head -1 "$work/keep3.out")" = '{"ok":true}' ] || fail "keep while down: $(cat "$work/keep3.out")"
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"unkeep\"}")
[ "$out" = '{"found":true,"ok":true}' ] || fail "unkeep while down: $out"
wait_for "$work/keep3.out" '"why":"同步关了"' 10 || fail "watch while down did not end"
[ $failed = 0 ] && echo PASS
exit $failed
