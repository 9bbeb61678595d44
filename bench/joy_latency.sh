#!/usr/bin/env bash
# Gamepad latency from the local program to the UDP controller through two daemons (control
# request joy on A, peer service joy on B) at 50 packets a second, beside the same packets sent
# straight to the controller over loopback UDP in the same run; p50 and p99 of each. All inside a
# private network namespace (nothing leaves the machine).
# Usage: bench/joy_latency.sh BUILD_DIR [PACKETS]
set -u
build="$1"
count="${2:-1000}"
tolva="$build/bin/tolva"
testdir="$build/bin/tolva-testdir"
client="$(cd "$(dirname "$0")/../e2e" && pwd)/ctl_client.py"
source "$(dirname "$0")/../e2e/netns_prelude.sh"
source "$(dirname "$0")/bench_lib.sh"
bench_work

bench_directory 31150
for d in a:40320 b:40321; do
  name=${d%%:*}
  mkdir -m 700 "$work/$name"
  extra=""
  [ "$name" = b ] && extra=',"joy":"127.0.0.1:40409"'
  printf '{"server":"127.0.0.1:31150","server_fp":"%s","port":%s%s}\n' "$fp" "${d##*:}" "$extra" \
    >"$work/$name/tolva.json"
  "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "tolva 起来了" "$work/$name.log" && break; sleep 0.1; done
done
req() { python3 "$client" req "$work/$1/tolva.sock" "$2"; }
req b '{"op":"settings","set":{"password":"bench-pass-1","auth":"password","features":{"joy":true}}}' >/dev/null
req a '{"op":"auth","peer":"127.0.0.1:40321","password":"bench-pass-1"}' >/dev/null

cat >"$work/lat.py" <<'PY'
import json, socket, statistics, struct, sys, threading, time

count = int(sys.argv[2])
sock_path = sys.argv[1]
lat = {"daemons": [], "direct": []}
mode = ["daemons"]

ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ctl.bind(("127.0.0.1", 40409))
def controller():
    while True:
        data, _ = ctl.recvfrom(2048)
        now = time.monotonic_ns()
        if len(data) == 72 and data[:4] == b"FJOY":
            sent, = struct.unpack(">Q", data[4:12])
            lat[mode[0]].append((now - sent) / 1000.0)
threading.Thread(target=controller, daemon=True).start()

def packet():
    return b"FJOY" + struct.pack(">Q", time.monotonic_ns()) + bytes(60)

def read_exact(s, n):
    b = b""
    while len(b) < n:
        got = s.recv(n - len(b))
        if not got:
            raise SystemExit("control connection closed")
        b += got
    return b

s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sock_path)
req = json.dumps({"op": "joy", "peer": "127.0.0.1:40321"}).encode()
s.sendall(struct.pack(">I", len(req)) + req)
reply = json.loads(read_exact(s, struct.unpack(">I", read_exact(s, 4))[0]))
if not reply.get("ok"):
    raise SystemExit("joy refused: %s" % reply)
time.sleep(1.5)  # the first clock samples
for _ in range(count):
    p = packet()
    s.sendall(struct.pack(">BI", 0x20, len(p)) + p)
    time.sleep(0.02)
time.sleep(0.5)
mode[0] = "direct"
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(count):
    out.sendto(packet(), ("127.0.0.1", 40409))
    time.sleep(0.02)
time.sleep(0.5)

def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * len(v)))] if v else float("nan")
for name in ("daemons", "direct"):
    v = lat[name]
    print("%-8s packets %4d/%d  p50 %8.1f us  p99 %8.1f us" % (name, len(v), count, pct(v, 0.5), pct(v, 0.99)))
d, r = lat["daemons"], lat["direct"]
if d and r:
    print("ratio p50 %.1fx  p99 %.1fx" % (pct(d, 0.5) / pct(r, 0.5), pct(d, 0.99) / pct(r, 0.99)))
PY
echo "joy latency: $count packets at 50/s, program -> controller"
python3 "$work/lat.py" "$work/a/tolva.sock" "$count"
