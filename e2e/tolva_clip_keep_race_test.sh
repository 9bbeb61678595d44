#!/usr/bin/env bash
# Clipboard always-sync: a copy made on the peer right after the sync comes up wins over the
# content the keeping side merely held before it connected, on both ends of the race.
set -u
tolva="$1"
testdir="$2"
here="$(dirname "$0")"
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, xclip" Xvfb xclip
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_TEST_CLIP_BPS

start_xvfb 320x240 a
start_xvfb 320x240 b
id_of() {  # name: the device ID once the directory gave one
  local i got
  for i in $(seq 100); do
    got=$(req "$1" '{"op":"status"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["server"]["id"])' 2>/dev/null)
    [ -n "$got" ] && [ "$got" != None ] && { echo "$got"; return; }
    sleep 0.1
  done
  fail "no ID for $1" >&2
}
# A control request whose frames go to a file as they come, for as long as the daemon sends.
watch() {  # name request file
  python3 -u - "$work/$1/tolva.sock" "$2" >"$3" 2>"$3.err" <<'PY' &
import socket, struct, sys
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
PY
  pids+=($!)
}
older="剪贴板：收到的一份比本机现在的旧，没放"

start_directory 31261
DISPLAY=$display_a start a 40391 甲机
DISPLAY=$display_b start b 40392 乙机
B=$(id_of b)
take_password b race-horse-3
prove_password a "$B" race-horse-3

# A holds a text it copied before the sync; B copies as soon as A says it is connected.
clip_in "$display_a" "held on A"
watch a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"keep\"}" "$work/keep.out"
wait_for "$work/a.log" "剪贴板一直同步：跟 $B 连上了" 20 || fail "keep never connected: $(grep 剪贴板 "$work/a.log")"
clip_in "$display_b" "copied on B at once"
wait_clip "$display_a" "copied on B at once" 10 || fail "B's copy on A: $(clip_out "$display_a")"
! grep -q "$older" "$work/a.log" || fail "A refused B's copy: $(grep "剪贴板：" "$work/a.log")"

# A's own later copy still goes out, and B's next one comes back.
clip_in "$display_a" "copied on A later"
wait_clip "$display_b" "copied on A later" 10 || fail "A's copy on B: $(clip_out "$display_b")"
clip_in "$display_b" "copied on B later"
wait_clip "$display_a" "copied on B later" 10 || fail "B's later copy on A: $(clip_out "$display_a")"
! grep -q "$older" "$work/a.log" "$work/b.log" || fail "a copy was refused: $(grep -h "$older" "$work"/*.log)"
[ $failed = 0 ] && echo PASS
exit $failed
