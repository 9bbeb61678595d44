#!/usr/bin/env bash
# A directory offer cannot be left through a link renamed into it, between real daemons in a
# private network namespace: B offers A a directory while a process on B swaps a directory of
# it with a link to an outside directory as fast as it can, and A gets and lists below the swap
# point hundreds of times. Nothing of the outside directory reaches A, and requests are still
# served.
set -u
tolva="$1"
testdir="$2"
rounds="${3:-150}"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

start_directory 31190
start a 40390 甲机
start b 40391 乙机
A=127.0.0.1:40390
B=127.0.0.1:40391
# A proves nothing to B: only the offer lets its requests in.
take_password b offer-pass-9

offered="$work/offered"
outside="$work/private"
mkdir -p "$offered/x" "$outside"
printf 'inside\n' >"$offered/x/inside.txt"
printf 'outside\n' >"$outside/inside.txt"
printf 'secret\n' >"$outside/secret.txt"
ln -s "$outside" "$offered/lnk"

# A hears B's offer only from a device it admits, and only while an interface listens.
python3 "$client" first "$work/a/tolva.sock" '{"op":"events"}' 3 >"$work/a_events.out" &
pids+=($!)
wait_for "$work/a_events.out" hello 5 || fail "no hello on a"
take_password a a-pass-4
prove_password b "$A" a-pass-4 "b to a"
a_fp=$(req a '{"op":"status"}' | python3 -c 'import json,sys; s=json.loads(sys.stdin.readline()); print(s.get("fp") or s["node"]["fp"])')
# The offer stands while this control connection stays open.
python3 - "$work/b/tolva.sock" "fp:$a_fp" "dir:$offered" >"$work/offer.out" <<'PY' &
import json, socket, struct, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
body = json.dumps({"op": "present", "peer": sys.argv[2], "what": sys.argv[3]}).encode()
s.sendall(struct.pack(">I", len(body)) + body)
head = s.recv(4)
print(s.recv(struct.unpack(">I", head)[0]).decode(), flush=True)
time.sleep(600)
PY
pids+=($!)
wait_for "$work/offer.out" ok 10 || fail "no offer reply"
grep -q '"ok":true' "$work/offer.out" || fail "offer refused: $(cat "$work/offer.out")"
got=$(python3 "$client" first "$work/a/tolva.sock" "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"get\",\"path\":\"$offered/x/inside.txt\"}}" 1)
[ "$got" = '{"ok":true}' ] || fail "a file inside the offer before the race: $got"

# The racer: x and lnk trade places atomically, so that x is always one of the two.
python3 - "$offered/x" "$offered/lnk" "$work/swaps" <<'PY' &
import ctypes, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
n = 0
def stop(*_):
    open(sys.argv[3], "w").write("%d\n" % n)
    sys.exit(0)
signal.signal(signal.SIGTERM, stop)
while True:
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
        sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
    n += 1
PY
racer=$!
pids+=($racer)

out=$(python3 "$(dirname "$0")/offer_escape.py" "$work/a/tolva.sock" "$B" "$offered" "$rounds")
kill "$racer"
wait "$racer" 2>/dev/null
echo "offer escape: $out; swaps: $(cat "$work/swaps" 2>/dev/null)"
[ "$(field "$out" escapes)" = 0 ] || fail "the offered directory was left: $out"
for kind in tree file list all; do
  served=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["kinds"][sys.argv[2]]["served"])' "$out" "$kind")
  [ "$served" -gt 0 ] || fail "no $kind request was served during the race: $out"
done
[ "$(ls "$outside" | tr '\n' ' ')" = "inside.txt secret.txt " ] || fail "the outside directory changed: $(ls "$outside")"

[ $failed = 0 ] && echo PASS
exit $failed
