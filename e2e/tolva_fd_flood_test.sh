#!/usr/bin/env bash
# Descriptor floods in a private network namespace: a daemon held to 256 open descriptors keeps
# its control socket and a forward's listener through 300 idle control clients and then 1,100
# connections to the forward, and afterwards answers vqs status and carries a new connection;
# a daemon started with a low soft limit raises it to the hard one.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

# Opens N connections (unix: to a socket path; tcp: to a loopback port), prints "held <count>",
# and closes them all once the release file exists.
cat >"$work/flood.py" <<'PY'
import os, resource, socket, sys, time
kind, target, n, release = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = n + 64 if hard == resource.RLIM_INFINITY else min(hard, n + 64)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
held = []
for _ in range(n):
    try:
        if kind == "unix":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(5)
            s.connect(target)
        else:
            s = socket.create_connection(("127.0.0.1", int(target)), timeout=5)
        held.append(s)
    except OSError:
        pass
print("held", len(held), flush=True)
while not os.path.exists(release):
    time.sleep(0.05)
for s in held:
    s.close()
PY

# An echo server that takes as many connections as it is given.
cat >"$work/echo.py" <<'PY'
import asyncio, resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard if hard != resource.RLIM_INFINITY else 65536, hard))
async def echo(r, w):
    while data := await r.read(65536):
        w.write(data)
        await w.drain()
    w.close()
async def main():
    server = await asyncio.start_server(echo, "127.0.0.1", 40400, backlog=4096)
    print("ready", flush=True)
    await server.serve_forever()
asyncio.run(main())
PY

# Sends a few bytes through the forward and prints "same" when they come back.
round_trip() {
  python3 - <<'PY' 2>/dev/null
import socket
s = socket.create_connection(("127.0.0.1", 40500), timeout=5)
data = b"after the flood " * 64
s.sendall(data)
s.shutdown(socket.SHUT_WR)
got = b""
while chunk := s.recv(65536):
    got += chunk
print("same" if got == data else "differs")
PY
}

status_answered() {  # name
  "$vqs" --dir "$work/$1" status >"$work/status.out" 2>"$work/status.err" &&
    grep -q "^本机 " "$work/status.out"
}

start_directory 31150

# ---- B starts with a soft limit far below its hard one and raises it
hard=$(ulimit -Hn)
soft=$(ulimit -Sn)
ulimit -Sn 200
start b 40341 乙机
ulimit -Sn "$soft"
[ "$hard" = 200 ] || grep -q "打开文件数的上限从 200 提到了 $hard" "$work/b.log" ||
  fail "b did not raise its limit: $(cat "$work/b.log")"

# ---- A may hold 256 descriptors, hard limit included
printf '#!/bin/sh\nulimit -n 256\nexec "%s" "$@"\n' "$tolva" >"$work/tolva256"
chmod +x "$work/tolva256"
real_tolva=$tolva
tolva="$work/tolva256"
start a 40340 甲机
tolva=$real_tolva

python3 "$work/echo.py" >"$work/echo.out" 2>&1 &
pids+=($!)
wait_for "$work/echo.out" ready 5 || fail "echo server: $(cat "$work/echo.out")"

take_password b flood-horse-7
[ "$(req a '{"op":"auth","peer":"127.0.0.1:40341","password":"flood-horse-7"}')" = \
  '{"ok":true,"why":null}' ] || fail "a proves the password to b"
got=$(req a '{"op":"forward","peer":"127.0.0.1:40341","listen":"127.0.0.1:40500","host":"127.0.0.1","port":40400}')
case "$got" in '{"ok":true'*) ;; *) fail "forward: $got" ;; esac
[ "$(round_trip)" = same ] || fail "the forward before any flood"

# ---- 300 idle clients of the control socket, then closed
python3 "$work/flood.py" unix "$work/a/tolva.sock" 300 "$work/release-ctl" >"$work/flood-ctl.out" &
flood=$!
wait_for "$work/flood-ctl.out" held 30 || fail "control flood did not finish connecting"
touch "$work/release-ctl"
wait "$flood"
kill -0 "$pid_a" 2>/dev/null || fail "a ended under the control flood: $(tail -3 "$work/a.log")"
status_answered a || fail "no status after the control flood: $(cat "$work/status.err")"

# ---- 1,100 connections to the forward: A runs out of descriptors, its control socket too
python3 "$work/flood.py" tcp 40500 1100 "$work/release-fwd" >"$work/flood-fwd.out" &
flood=$!
wait_for "$work/flood-fwd.out" held 60 || fail "forward flood did not finish connecting"
wait_for "$work/a.log" "转发 127.0.0.1:40500 暂时接不了新连接（Too many open files）" 20 ||
  fail "no shortage line for the forward: $(tail -5 "$work/a.log")"
"$vqs" --dir "$work/a" status >/dev/null 2>&1 &
pids+=($!)
wait_for "$work/a.log" "本机命令口 $work/a/tolva.sock 暂时接不了新连接（Too many open files）" 20 ||
  fail "no shortage line for the control socket: $(tail -5 "$work/a.log")"
touch "$work/release-fwd"
wait "$flood"
kill -0 "$pid_a" 2>/dev/null || fail "a ended under the forward flood: $(tail -3 "$work/a.log")"
status_answered a || fail "no status after the forward flood: $(cat "$work/status.err")"
carried=
for _ in $(seq 30); do
  carried=$(round_trip)
  [ "$carried" = same ] && break
  sleep 1
done
[ "$carried" = same ] || fail "the forward carries nothing after the flood: $(tail -5 "$work/a.log")"
# One line per listener for the whole flood, however often its accepts failed.
for listener in "转发 127.0.0.1:40500" "本机命令口 $work/a/tolva.sock"; do
  lines=$(grep -c "$listener 暂时接不了新连接" "$work/a.log")
  [ "$lines" = 1 ] || fail "$lines shortage lines for $listener"
done

[ "$failed" = 0 ] && echo "PASS"
exit "$failed"
