#!/usr/bin/env bash
# The daemon program inside a private network namespace: the default tolva.json, registration
# with a loopback test directory, a stable identity across starts, the argument refusals, a
# busy fixed port, and SIGINT closing connections with "bye".
set -u
tolva="$1"
wire="$2"
harness="$3"
testdir="$4"

source "$(dirname "$0")/netns_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 COMPUTERNAME=测试机 NO_COLOR=1
# Nothing may leave the machine: the public resolvers are replaced by a silent loopback port.
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

# ---- refusals: exact text on stderr, exit 1, nothing created
check_refusal() {
  local want="$1"
  shift
  local err rc
  err=$(cd "$work" && "$tolva" "$@" 2>&1 >/dev/null)
  rc=$?
  [ $rc = 1 ] || fail "tolva $* exit $rc"
  [ "$err" = "Error: $want" ] || fail "tolva $*: $err"
}
check_refusal "这个 Linux 版的 tolva 不用 tolva helper：内网穿透和 USB 转发由 tolva 自己做（要以 root 起）" helper
check_refusal "这个 Linux 版的 tolva 不用 tolva helper：内网穿透和 USB 转发由 tolva 自己做（要以 root 起）" helper --dir x
check_refusal "--dir 要目录" --dir
check_refusal "不认识的参数 extra（tolva [--dir 配置目录]）" --dir a extra
check_refusal "不认识的参数 --verbose（tolva [--dir 配置目录]）" --verbose
[ -e "$work/a" ] && fail "a refused start created its directory"

# ---- empty D: the byte-exact default tolva.json (the daemon then waits on its server name)
"$tolva" --dir "$work/fresh" >"$work/fresh.out" 2>&1 &
pid=$!
pids+=($pid)
for _ in $(seq 50); do
  [ -s "$work/fresh/tolva.json" ] && break
  sleep 0.1
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
"$wire" config "$work/wire" >/dev/null 2>&1 || fail "tolva-wire config"
cmp -s "$work/fresh/tolva.json" "$work/wire/tolva.json" ||
  fail "default tolva.json differs: $(diff "$work/fresh/tolva.json" "$work/wire/tolva.json")"
[ "$(stat -c %a "$work/fresh")" = 700 ] || fail "data directory mode $(stat -c %a "$work/fresh")"

# ---- the test directory on loopback
"$testdir" --dir "$work/srv" --port 31150 >"$work/srv.out" 2>"$work/srv.err" &
pids+=($!)
for _ in $(seq 50); do
  [ -s "$work/srv.out" ] && break
  sleep 0.1
done
server_fp=$(head -1 "$work/srv.out")
[ ${#server_fp} = 64 ] || fail "directory did not start: $(cat "$work/srv.err")"

D="$work/d"
"$tolva" --dir "$D" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 50); do
  [ -s "$D/tolva.json" ] && break
  sleep 0.1
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
rm -f "$D/cert.der" "$D/key.der"
printf '{\n  "server": "127.0.0.1:31150",\n  "server_fp": "%s",\n  "port": 40300\n}\n' \
  "$server_fp" >"$D/tolva.json"

# Runs the daemon until it says it is up; leaves its pid in $pid.
start_daemon() {
  local log="$1"
  "$tolva" --dir "$D" >"$log" 2>&1 &
  pid=$!
  pids+=($pid)
  for _ in $(seq 100); do
    grep -q "tolva 起来了" "$log" && return 0
    sleep 0.1
  done
  fail "daemon not up: $(cat "$log")"
}

start_daemon "$work/run1.log"
for _ in $(seq 50); do
  [ -s "$D/id" ] && break
  sleep 0.1
done
id=$(cat "$D/id" 2>/dev/null)
fp1=$(sha256sum "$D/cert.der" | cut -d' ' -f1)
grep -q "INFO tolva: 本机 UDP .*:40300，指纹 $fp1" "$work/run1.log" ||
  fail "port and fingerprint line: $(cat "$work/run1.log")"
grep -q "服务器认了：本机 ID $id" "$work/run1.log" || fail "registration: $(cat "$work/run1.log")"
grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z  INFO tolva::daemon: tolva 起来了' \
  "$work/run1.log" || fail "line format: $(cat "$work/run1.log")"
[ "$(stat -c %a "$D/key.der")" = 600 ] || fail "key.der mode $(stat -c %a "$D/key.der")"

# A peer that holds its connection sees the close of SIGINT.
"$harness" echo --dir "$work/client" 127.0.0.1:40300 --no-hello >"$work/client.out" 2>&1 &
client=$!
pids+=($client)
for _ in $(seq 50); do
  grep -q "本机 UDP" "$work/client.out" && break
  sleep 0.1
done
sleep 0.5  # the handshake; an unknown device is only dropped after 5 s
kill -INT "$pid"
started=$(date +%s%N)
wait "$pid"
rc=$?
ms=$((($(date +%s%N) - started) / 1000000))
[ $rc = 0 ] || fail "SIGINT exit $rc"
[ $ms -le 2500 ] || fail "SIGINT took ${ms} ms"
grep -q "收到退出信号，先关掉所有连接" "$work/run1.log" || fail "no exit line"
wait "$client"
grep -q '"closed":{"by_peer":true,"code":0,"reason":"bye"}' "$work/client.out" ||
  fail "client did not see bye: $(cat "$work/client.out")"

# ---- second start: the same identity, even while the fixed port is still held for a moment
python3 -c 'import socket,sys,time
s=socket.socket(socket.AF_INET6,socket.SOCK_DGRAM); s.bind(("::",40300))
print("held", flush=True); time.sleep(1)' >"$work/holder.out" &
holder=$!
for _ in $(seq 50); do
  [ -s "$work/holder.out" ] && break
  sleep 0.1
done
start_daemon "$work/run2.log"
wait "$holder"
grep -q "INFO vq_net::sock: UDP 口 40300 还被占着（旧进程还没退？），等它放开" "$work/run2.log" ||
  fail "no busy-port line: $(cat "$work/run2.log")"
fp2=$(sha256sum "$D/cert.der" | cut -d' ' -f1)
[ "$fp1" = "$fp2" ] || fail "cert.der changed across starts"
grep -q "指纹 $fp1" "$work/run2.log" || fail "second start has another fingerprint"
kill -INT "$pid"
wait "$pid"
ls "$D" "$work/fresh" | grep -q '\.tmp$' && fail "temporary files left: $(ls "$D")"

# ---- a server name the system cannot resolve: the public resolvers (here two on loopback) are
# asked in order; a placeholder answer is skipped, a CNAME before the A record is followed.
cat >"$work/dns.py" <<'PY'
import socket, struct, sys
port, answer_ip = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", port))
print("ready", flush=True)
def name(labels):
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"
while True:
    q, peer = s.recvfrom(1500)
    qid = q[:2]
    question = q[12:]
    end = question.index(b"\0") + 5
    cname = name([b"edge", b"cdn", b"test"])
    rr1 = b"\xc0\x0c" + struct.pack(">HHIH", 5, 1, 60, len(cname)) + cname
    rr2 = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(answer_ip)
    s.sendto(qid + b"\x81\x80" + struct.pack(">HHHH", 1, 2, 0, 0) + question[:end] + rr1 + rr2, peer)
PY
python3 "$work/dns.py" 5301 172.19.0.3 >"$work/dns1.out" 2>&1 &
pids+=($!)
python3 "$work/dns.py" 5302 127.0.0.1 >"$work/dns2.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [ -s "$work/dns1.out" ] && [ -s "$work/dns2.out" ] && break
  sleep 0.1
done
D="$work/named"
mkdir -p "$D"
printf '{\n  "server": "dir.tolva-test:31150",\n  "server_fp": "%s"\n}\n' "$server_fp" >"$D/tolva.json"
TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:5301,127.0.0.1:5302 start_daemon "$work/run3.log"
grep -q "dir.tolva-test:31150：系统 DNS 没给出能用的地址，直接问公共 DNS 得到 127.0.0.1:31150" \
  "$work/run3.log" || fail "public resolvers: $(cat "$work/run3.log")"
[ "$(cat "$D/server.addr" 2>/dev/null)" = "127.0.0.1:31150" ] || fail "server.addr: $(cat "$D/server.addr")"
for _ in $(seq 50); do
  [ -s "$D/id" ] && break
  sleep 0.1
done
[ -s "$D/id" ] || fail "no registration through the resolved name"
kill -INT "$pid"
wait "$pid"

[ $failed = 0 ] && echo "tolva daemon: all checks passed"
exit $failed
