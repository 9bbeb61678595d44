#!/usr/bin/env bash
# Port-forward throughput through two daemons, beside direct TCP to the same echo server in the
# same run, inside a private network namespace (nothing leaves the machine).
# Usage: bench/fwd.sh BUILD_DIR [MiB]
set -u
build="$1"
mib="${2:-256}"
tolva="$build/tolva/tolva"
testdir="$build/testsupport/tolva-testdir"
client="$(cd "$(dirname "$0")/../e2e" && pwd)/ctl_client.py"
source "$(dirname "$0")/../e2e/netns_prelude.sh"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9

"$testdir" --dir "$work/srv" --port 31150 >"$work/srv.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/srv.out" ] && break; sleep 0.1; done
fp=$(head -1 "$work/srv.out")
for d in a:40320 b:40321; do
  name=${d%%:*}
  mkdir -m 700 "$work/$name"
  printf '{"server":"127.0.0.1:31150","server_fp":"%s","port":%s}\n' "$fp" "${d##*:}" >"$work/$name/tolva.json"
  "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "tolva 起来了" "$work/$name.log" && break; sleep 0.1; done
done
req() { python3 "$client" req "$work/$1/tolva.sock" "$2"; }
req b '{"op":"settings","set":{"password":"bench-pass-1","auth":"password","features":{"fwd":true}}}' >/dev/null
req a '{"op":"auth","peer":"127.0.0.1:40321","password":"bench-pass-1"}' >/dev/null
req a '{"op":"forward","peer":"127.0.0.1:40321","listen":"127.0.0.1:40500","host":"127.0.0.1","port":40400}' >/dev/null

python3 - "$mib" <<'PY'
import socket, threading, time, sys
mib = int(sys.argv[1])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 40400)); srv.listen(8)
def sink():
    while True:
        c, _ = srv.accept()
        def drain(c=c):
            while c.recv(1 << 20):
                pass
            c.sendall(b"k"); c.close()
        threading.Thread(target=drain, daemon=True).start()
threading.Thread(target=sink, daemon=True).start()
def run(port):
    s = socket.create_connection(("127.0.0.1", port))
    chunk = b"\0" * (1 << 20)
    t = time.monotonic()
    for _ in range(mib):
        s.sendall(chunk)
    s.shutdown(socket.SHUT_WR)
    assert s.recv(1) == b"k"
    return mib / (time.monotonic() - t)
direct = run(40400)
fwd = run(40500)
print(f"direct TCP over loopback: {direct:8.1f} MiB/s")
print(f"forward through 2 daemons: {fwd:8.1f} MiB/s  ({fwd / direct:.2f} of direct)")
PY
