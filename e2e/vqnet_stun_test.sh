#!/usr/bin/env bash
# Address discovery against a real STUN server, inside a private network namespace: coturn's
# turnserver on loopback answers the node's Binding requests, once by its IP literal and once by
# a name that a test resolver on loopback resolves; the test rendezvous server answers as
# "server". The observed mappings, the verdict and the candidates show in the harness's status.
set -u
harness="$1"
testdir="$2"

if ! command -v turnserver >/dev/null; then
  echo "SKIP: coturn's turnserver is not installed"
  exit 77
fi
source "$(dirname "$0")/netns_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1

stun_port=34780
mkdir -p "$work/turn"
turnserver -n --listening-ip=127.0.0.1 --listening-port=$stun_port --stun-only --no-tls \
  --no-dtls --no-cli --simple-log --no-stdout-log --log-file="$work/turn/turn.log" \
  --pidfile="$work/turn/turn.pid" --userdb="$work/turn/turndb" >"$work/turn/out" 2>&1 &
pids+=($!)

# A resolver that answers every A query with 127.0.0.1, standing in for the public ones.
python3 -u -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 5353))
print("ready")
while True:
    q, peer = s.recvfrom(1500)
    if len(q) < 12:
        continue
    r = q[:2] + b"\x81\x80" + q[4:6] + b"\x00\x01\x00\x00\x00\x00" + q[12:]
    r += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes([127, 0, 0, 1])
    s.sendto(r, peer)' >"$work/dns.out" 2>&1 &
pids+=($!)

"$testdir" --dir "$work/dir" --port 31150 >"$work/dir.out" 2>"$work/dir.err" &
pids+=($!)
for _ in $(seq 50); do
  [ -s "$work/dir.out" ] && break
  sleep 0.1
done
server_fp=$(head -1 "$work/dir.out")
[ ${#server_fp} = 64 ] || { echo "FAIL directory did not start: $(cat "$work/dir.err")"; exit 1; }
wait_for "$work/dns.out" ready 5 || { echo "FAIL resolver did not start: $(cat "$work/dns.out")"; exit 1; }

mkdir -p "$work/node"
printf '{\n  "server": "127.0.0.1:31150",\n  "server_fp": "%s",\n  "stun": ["127.0.0.1:%s", "stun.test:%s", "stun-without-port"]\n}\n' \
  "$server_fp" $stun_port $stun_port >"$work/node/tolva.json"
TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:5353 "$harness" serve --dir "$work/node" \
  >"$work/node.out" 2>"$work/node.err" &
pids+=($!)

# Every observer shows in one status line within a few seconds (the first round runs 1.5 s
# after start, the second 300 ms after the STUN servers were set).
for _ in $(seq 150); do
  grep -q '"observer":"stun.test:'$stun_port'"' "$work/node.out" 2>/dev/null &&
    grep '"observer":"stun.test:' "$work/node.out" | grep -q '"observer":"server"' && break
  sleep 0.1
done
sleep 1.2  # one more status line with everything that came in

python3 - "$work/node.out" $stun_port <<'EOF' || failed=1
import json, sys
path, port = sys.argv[1], sys.argv[2]
lines = [json.loads(l) for l in open(path) if l.startswith("{")]
if not lines:
    print("FAIL no status line"); sys.exit(1)
st = lines[-1]
local = st["local"].rsplit(":", 1)[1]
mine = "127.0.0.1:" + local
ok = True
def check(cond, what):
    global ok
    if not cond:
        print("FAIL", what, json.dumps(st, ensure_ascii=False)); ok = False
obs = {o["observer"]: o for o in st["observed"]}
check(sorted(obs) == sorted(["127.0.0.1:" + port, "stun.test:" + port, "server"]),
      "observers %s" % sorted(obs))
for label, at in (("127.0.0.1:" + port, "127.0.0.1:" + port), ("stun.test:" + port, "127.0.0.1:" + port),
                  ("server", "127.0.0.1:31150")):
    o = obs.get(label)
    if o is None:
        continue
    check(o["at"] == at, "%s asked at %s" % (label, o["at"]))
    check(o["mapped"] == mine, "%s saw %s, want %s" % (label, o["mapped"], mine))
    check(isinstance(o["rtt_ms"], (int, float)) and o["rtt_ms"] >= 0, "%s rtt" % label)
    check(o["age_s"] < 60, "%s age" % label)
check([o["observer"] for o in st["observed"]] == sorted(obs), "observations sorted by observer")
check(st["mapping_varies"] is False, "mapping_varies")
check(mine in st["candidates"], "candidates %s lack %s" % (st["candidates"], mine))
if ok:
    print("status: observed by %s, mapped %s" % (", ".join(sorted(obs)), mine))
sys.exit(0 if ok else 1)
EOF

grep -q "各台服务器看到的本机地址一致：" "$work/node.err" ||
  fail "no verdict logged: $(cat "$work/node.err")"
grep -q "映射随目的地变" "$work/node.err" && fail "mapping judged varying: $(cat "$work/node.err")"
# coturn itself saw the requests.
[ -s "$work/turn/turn.log" ] || fail "turnserver wrote no log: $(cat "$work/turn/out")"

[ $failed = 0 ] && echo "vqnet stun: all checks passed"
exit $failed
