#!/usr/bin/env bash
# What one machine's own resources withstand, between daemons in a private network namespace: a
# flood of LAN beacons under fresh device IDs leaves macs.json bounded; a command a peer leaves
# running holds none of the daemon's descriptors, so the daemon restarts on its port, and starts
# although another user made its spawn directory's name first, its log naming the program and
# not the arguments; the connection log is the owner's only.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD XDG_RUNTIME_DIR

start_directory 31170

# ---- a flood of beacons, each under a new device ID, faster than the housekeeping ticks
start a 40340 甲机
python3 - "$work/flood.out" <<'PY' &
import json, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sent = 0
end = time.monotonic() + 16
while time.monotonic() < end:
    for _ in range(25):
        sent += 1
        beacon = {"t": "tolva", "id": "F%07d" % sent, "fp": "%064x" % sent, "name": "flood %d" % sent,
                  "port": 9, "mac": "02:00:00:%02x:%02x:%02x" % (sent >> 16 & 255, sent >> 8 & 255, sent & 255)}
        s.sendto(json.dumps(beacon, separators=(",", ":")).encode(), ("127.0.0.1", 31161))
    time.sleep(0.1)
open(sys.argv[1], "w").write("%d\n" % sent)
PY
flood_pid=$!
# The daemon's own answers while the flood runs (a figure, not a limit).
worst=0
while kill -0 "$flood_pid" 2>/dev/null; do
  t0=$(date +%s%N)
  req a '{"op":"status"}' >/dev/null || fail "status during the flood"
  ms=$((($(date +%s%N) - t0) / 1000000))
  [ "$ms" -gt "$worst" ] && worst=$ms
  sleep 0.5
done
wait "$flood_pid"
sleep 6  # one more housekeeping tick takes what was heard last
entries=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$work/a/macs.json" 2>/dev/null || echo 0)
echo "beacons sent: $(cat "$work/flood.out"); macs.json: $entries entries, $(stat -c %s "$work/a/macs.json" 2>/dev/null) bytes; slowest status during the flood: ${worst} ms"
[ "$entries" -gt 0 ] || fail "no LAN MAC remembered at all"
[ "$entries" -le 256 ] || fail "macs.json grew past its cap: $entries entries"

# ---- a command left running for a peer
# Another user has made the spawn directory's usual name under b's temporary directory.
mkdir -p "$work/tmp/tolva-$(id -u)"
chmod 755 "$work/tmp/tolva-$(id -u)"
chown nobody "$work/tmp/tolva-$(id -u)"
TMPDIR="$work/tmp" start b 40341 乙机
B=127.0.0.1:40341
take_password b guard-pass-7

# ---- a directory offered to A, with links in it that lead out
offered="$work/offered"
mkdir -p "$offered/sub" "$work/private/deep"
printf 'shared\n' >"$offered/sub/a.txt"
printf 'secret\n' >"$work/private/secret.txt"
ln -s ../private/deep "$offered/lnk"
ln -s "$work/private" "$offered/abs"
python3 "$client" first "$work/a/tolva.sock" '{"op":"events"}' 3 >"$work/a_events.out" &
pids+=($!)
wait_for "$work/a_events.out" hello 5 || fail "no hello on a"
open_b() { req a "{\"op\":\"open\",\"peer\":\"$B\",\"req\":$1}" | head -1; }
open_b '{"svc":"ping"}' >/dev/null
# A hears B's offer only from a device it admits: B proves A's password.
take_password a a-pass-3
VQS_PASSWORD=a-pass-3 "$vqs" --dir "$work/b" 127.0.0.1:40340 auth 2>"$work/auth_a.err" ||
  fail "auth to a: $(cat "$work/auth_a.err")"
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
inside=$(open_b "{\"svc\":\"get\",\"path\":\"$offered/sub/a.txt\"}")
[ "$inside" = '{"ok":true}' ] || fail "a file inside the offer: $inside"
for path in "$offered/lnk/../secret.txt" "$offered/abs/secret.txt"; do
  got=$(open_b "{\"svc\":\"get\",\"path\":\"$path\"}")
  [[ "$got" == '{"ok":false,'* ]] || fail "served through a link out of the offer: $path: $got"
done
got=$(open_b "{\"svc\":\"list\",\"path\":\"$offered/abs\"}")
[[ "$got" == '{"ok":false,'* ]] || fail "listed through a link out of the offer: $got"

VQS_PASSWORD=guard-pass-7 "$vqs" --dir "$work/a" "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
out=$("$vqs" --dir "$work/a" "$B" spawn "SECRET_ENV=env-pw-5 sleep 300 arg-pw-6 || sleep 300" 2>"$work/spawn.err") ||
  fail "spawn: $(cat "$work/spawn.err")"
child=$(sed -n 's/^spawned pid \([0-9]*\) .*/\1/p' <<<"$out")
[ -n "$child" ] || fail "no pid in: $out"
spawn_log=$(sed -n 's/.*log: //p' <<<"$out")
spawn_dir=$(dirname "$spawn_log")
[ "$spawn_dir" != "$work/tmp/tolva-$(id -u)" ] || fail "the log went into the other user's directory"
[[ "$spawn_dir" == "$work/tmp/tolva-$(id -u)-"* ]] || fail "the log is not beside it: $spawn_log"
[ "$(stat -c '%u %a' "$spawn_dir")" = "$(id -u) 700" ] || fail "$spawn_dir: $(stat -c '%u %a' "$spawn_dir")"
grep -q '后台跑：sleep' "$work/b.log" || fail "the log does not name the program: $(grep 后台跑 "$work/b.log")"
grep -q 'pw-[56]' "$work/b.log" && fail "the log holds the command's arguments: $(grep pw- "$work/b.log")"
pids+=("$child")
sleep 0.3
held=$(ls /proc/"$child"/fd 2>/dev/null | sort -n | tr '\n' ' ')
[ "$held" = "0 1 2 " ] || fail "the command holds the daemon's descriptors: $held ($(ls -l /proc/"$child"/fd))"

# The daemon goes and comes back on the same port while the command still runs.
kill "$pid_b"
wait "$pid_b" 2>/dev/null
kill -0 "$child" 2>/dev/null || fail "the command did not outlive the daemon"
# The command leads a session of its own (its shell may have a child): end the whole session.
pkill -s "$child"
: >"$work/b.log"
COMPUTERNAME=乙机 "$tolva" --dir "$work/b" >>"$work/b.log" 2>&1 &
pids+=($!)
wait_for "$work/b.log" "tolva 起来了" 10 || fail "daemon b did not come back: $(cat "$work/b.log")"
"$vqs" --dir "$work/a" "$B" ping >/dev/null 2>"$work/ping.err" || fail "ping after restart: $(cat "$work/ping.err")"

# The connection logs, written as connections ended, are their owners' only.
logs=0
for f in "$work"/a/connlog.jsonl "$work"/b/connlog.jsonl; do
  [ -e "$f" ] || continue
  logs=$((logs + 1))
  [ "$(stat -c %a "$f")" = 600 ] || fail "$f mode: $(stat -c %a "$f")"
done
[ "$logs" -gt 0 ] || fail "no connection log written"

[ $failed = 0 ] && echo PASS
exit $failed
