#!/usr/bin/env bash
# Port-forward throughput through two daemons, beside direct TCP and `ssh -L` through a private
# sshd (AES-128-GCM) to the same sink with the same payload in the same run, then the time from
# connect to the first byte of a fresh forwarded connection, ours beside ssh's; all inside a
# private network namespace (nothing leaves the machine).
# Usage: bench/fwd.sh BUILD_DIR [MiB]   (the ssh lines are skipped without openssh-client and
# openssh-server)
set -u
build="$1"
mib="${2:-256}"
tolva="$build/bin/tolva"
testdir="$build/bin/tolva-testdir"
client="$(cd "$(dirname "$0")/../e2e" && pwd)/ctl_client.py"
source "$(dirname "$0")/../e2e/netns_prelude.sh"
source "$(dirname "$0")/bench_lib.sh"
source "$(dirname "$0")/private_sshd.sh"
bench_work

bench_directory 31150
daemons=()
for d in a:40320 b:40321; do
  name=${d%%:*}
  mkdir -m 700 "$work/$name"
  printf '{"server":"127.0.0.1:31150","server_fp":"%s","port":%s}\n' "$fp" "${d##*:}" >"$work/$name/tolva.json"
  "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  daemons+=($!)
  for _ in $(seq 100); do grep -q "tolva 起来了" "$work/$name.log" && break; sleep 0.1; done
done
req() { python3 "$client" req "$work/$1/tolva.sock" "$2"; }
req b '{"op":"settings","set":{"password":"bench-pass-1","auth":"password","features":{"fwd":true}}}' >/dev/null
req a '{"op":"auth","peer":"127.0.0.1:40321","password":"bench-pass-1"}' >/dev/null

cat >"$work/tcp.py" <<'PY'
import socket, statistics, sys, threading, time

def serve():
    def listener(port, handle):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port)); s.listen(64)
        def loop():
            while True:
                c, _ = s.accept()
                threading.Thread(target=handle, args=(c,), daemon=True).start()
        threading.Thread(target=loop, daemon=True).start()
    def drain(c):
        while c.recv(1 << 20):
            pass
        try:
            c.sendall(b"k")
        except OSError:
            pass  # a forward's own probe, gone already
        c.close()
    def greet(c):
        c.sendall(b"g")
        while c.recv(4096):
            pass
        c.close()
    listener(40400, drain)
    listener(40401, greet)
    print("ready", flush=True)
    sys.stdin.read()

def send(port, mib):  # MiB/s of mib MiB through port, up to the sink's answer
    s = socket.create_connection(("127.0.0.1", port))
    chunk = b"\0" * (1 << 20)
    t = time.monotonic()
    for _ in range(mib):
        s.sendall(chunk)
    s.shutdown(socket.SHUT_WR)
    assert s.recv(1) == b"k"
    print(f"{mib / (time.monotonic() - t):.1f}")

def first_byte(port, n):  # ms from connect to the greeter's byte: first connection, median
    times = []
    for _ in range(n):
        t = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port))
        assert s.recv(1) == b"g"
        times.append((time.monotonic() - t) * 1000)
        s.close()
    print(f"{times[0]:.2f} {statistics.median(times):.2f}")

mode = sys.argv[1]
if mode == "serve":
    serve()
elif mode == "send":
    send(int(sys.argv[2]), int(sys.argv[3]))
else:
    first_byte(int(sys.argv[2]), int(sys.argv[3]))
PY

# The target servers live as long as the script; their stdin is a pipe kept open.
mkfifo "$work/serve.in"
python3 "$work/tcp.py" serve <"$work/serve.in" >"$work/serve.out" &
pids+=($!)
exec 3>"$work/serve.in"
for _ in $(seq 50); do [ -s "$work/serve.out" ] && break; sleep 0.1; done
# 40400: a sink that answers "k" once the sender is done; 40401: a greeter that sends one byte.
# A forward starts once the peer has reached its target, so the targets come first.
req a '{"op":"forward","peer":"127.0.0.1:40321","listen":"127.0.0.1:40500","host":"127.0.0.1","port":40400}' >/dev/null
req a '{"op":"forward","peer":"127.0.0.1:40321","listen":"127.0.0.1:40502","host":"127.0.0.1","port":40401}' >/dev/null

# CPU seconds (user + system) of the processes given, from /proc.
cpu_of() {
  local total=0 p t
  for p in "$@"; do
    t=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat" 2>/dev/null || echo 0)
    total=$((total + t))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}
# The process and everything below it.
tree_of() {
  local p
  echo "$1"
  for p in $(pgrep -P "$1"); do tree_of "$p"; done
}
declare -A rate cpu
measure() {  # name port processes...: throughput and the CPU seconds the processes took
  local name="$1" port="$2" before
  shift 2
  before=$(cpu_of "$@")
  rate[$name]=$(python3 "$work/tcp.py" send "$port" "$mib")
  cpu[$name]=$(awk -v a="$before" -v b="$(cpu_of "$@")" 'BEGIN { printf "%.2f", b - a }')
}

measure direct 40400
measure fwd 40500 "${daemons[@]}"
fb_fwd=$(python3 "$work/tcp.py" first 40502 20)
fb_direct=$(python3 "$work/tcp.py" first 40401 20)

have_ssh=0
if start_private_sshd "$work" 40622 >"$work/sshd.why"; then
  sshd_pid=${pids[-1]}
  ssh "${ssh_opts[@]}" -p 40622 -N -o ExitOnForwardFailure=yes \
    -L 127.0.0.1:40501:127.0.0.1:40400 -L 127.0.0.1:40503:127.0.0.1:40401 \
    "$(id -un)@127.0.0.1" 2>"$work/ssh.err" &
  ssh_pid=$!
  pids+=($ssh_pid)
  if listening 40501 && listening 40503; then
    have_ssh=1
    # sshd's per-connection processes are there once the tunnel is up.
    mapfile -t ssh_procs < <(echo "$ssh_pid"; tree_of "$sshd_pid")
    measure ssh 40501 "${ssh_procs[@]}"
    fb_ssh=$(python3 "$work/tcp.py" first 40503 20)
  else
    echo "ssh -L skipped: the tunnel did not come up: $(cat "$work/ssh.err" "$work/sshd.err")"
  fi
else
  echo "ssh -L skipped: $(cat "$work/sshd.why")"
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
per_gib() { awk -v c="$1" -v m="$mib" 'BEGIN { printf "%.2f", c * 1024 / m }'; }
echo "port forward of $mib MiB over loopback:"
printf '  direct TCP over loopback:   %8s MiB/s\n' "${rate[direct]}"
printf '  forward through 2 daemons:  %8s MiB/s  (%s of direct)  CPU %s s per GiB\n' \
  "${rate[fwd]}" "$(ratio "${rate[fwd]}" "${rate[direct]}")" "$(per_gib "${cpu[fwd]}")"
if [ $have_ssh = 1 ]; then
  printf '  ssh -L aes128-gcm:          %8s MiB/s  (forward %s of it)  CPU %s s per GiB\n' \
    "${rate[ssh]}" "$(ratio "${rate[fwd]}" "${rate[ssh]}")" "$(per_gib "${cpu[ssh]}")"
fi
echo "connect to first byte, ms (first connection, median of 20):"
printf '  direct TCP:                 %s\n' "$fb_direct"
printf '  forward through 2 daemons:  %s\n' "$fb_fwd"
[ $have_ssh = 1 ] && printf '  ssh -L aes128-gcm:          %s\n' "$fb_ssh"
exit 0
