#!/usr/bin/env bash
# Daemons whose rendezvous server cannot be reached, in a private network namespace: a fresh
# install (the default server name resolves nowhere here) answers vqs at once and shows the
# server as not connected, with the failed lookup as its error; a dial by device ID says no
# server is connected, two such daemons reach each other by address, and a name that resolves
# later starts the session then.
set -u
tolva="$1"
vqs="$2"
testdir="$3"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1
# The public resolvers are replaced by loopback ports, silent until one is started below.
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:5301
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

# Runs vqs; leaves $out, $err and $rc.
v() {
  "$vqs" "$@" >"$work/v.out" 2>"$work/v.err"
  rc=$?
  out=$(cat "$work/v.out")
  err=$(cat "$work/v.err")
}

# Starts the daemon of $work/<name> (created by the daemon when missing) and waits at most 5 s
# for its status; leaves the status in $out.
start_offline() {  # name computer-name
  COMPUTERNAME="$2" "$tolva" --dir "$work/$1" >"$work/$1.log" 2>&1 &
  pids+=($!)
  local _
  for _ in $(seq 50); do
    v --dir "$work/$1" status
    [ "$rc" = 0 ] && return 0
    sleep 0.1
  done
  fail "$1: no status within 5 s: $rc [$err] $(cat "$work/$1.log")"
}

# ---- two fresh installs
start_offline a 甲机
# Before the first lookup has failed, or after it with its words.
[[ "$(echo "$out" | head -1)" =~ ^"本机 甲机（".*"）  ID -  服务器 没连上（"(连接中|"解析不了服务器 rendezvous.tolva.invalid:31150："[0-9]+" 秒后再试")"）  公网 -  版本 " ]] ||
  fail "a status: [$out]"
grep -q "tolva 起来了，本机命令走 $work/a/tolva.sock\$" "$work/a.log" ||
  fail "the start line names the socket: $(cat "$work/a.log")"
# A write to a closed pipe or socket must not end the daemon.
sigign=$(awk '/^SigIgn:/ {print $2}' "/proc/${pids[0]}/status")
(( (16#$sigign >> 12) & 1 )) || fail "the daemon does not ignore SIGPIPE: SigIgn $sigign"
start_offline b 乙机
v --dir "$work/b" status --json
port_b=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["local"].rsplit(":",1)[1])' "$out")

# By address: no server needed.
v --dir "$work/a" "127.0.0.1:$port_b" ping
[ "$rc" = 0 ] && [ -z "$err" ] &&
  [[ "$out" =~ ^"127.0.0.1:$port_b（乙机）：建连 "[0-9]+" ms，往返 "[0-9.]+" ms，走 " ]] ||
  fail "ping by address: $rc [$out] [$err]"
# By device ID: the connect routine's own answer while no server session runs.
v --dir "$work/a" 123456789 ping
[ "$rc" = 1 ] && [ "$err" = "123456789：还没连上服务器，局域网里也没找到认识的 123456789" ] ||
  fail "ping by ID: $rc [$out] [$err]"
# Meanwhile the name is still being looked up, with the usual back-off.
wait_for "$work/a.log" "解析不了服务器 rendezvous.tolva.invalid:31150：4 秒后再试" 15 ||
  fail "lookup retries: $(cat "$work/a.log")"
# The status says why there is no server.
v --dir "$work/a" status
[[ "$(echo "$out" | head -1)" == *"服务器 没连上（解析不了服务器 rendezvous.tolva.invalid:31150："*" 秒后再试）"* ]] ||
  fail "a status without its server's error: [$out]"

# ---- a server name that resolves only later: the session starts when it does
start_directory 31150
mkdir -p -m 700 "$work/c"
printf '{\n  "server": "dir.tolva-test:31150",\n  "server_fp": "%s"\n}\n' "$server_fp" \
  >"$work/c/tolva.json"
start_offline c 丙机
wait_for "$work/c.log" "解析不了服务器 dir.tolva-test:31150：2 秒后再试" 10 ||
  fail "c lookup: $(cat "$work/c.log")"
python3 - >"$work/dns.out" 2>&1 <<'PY' &
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 5301))
print("ready", flush=True)
while True:
    q, peer = s.recvfrom(1500)
    end = 12 + q[12:].index(b"\0") + 5
    rr = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
    s.sendto(q[:2] + b"\x81\x80" + struct.pack(">HHHH", 1, 1, 0, 0) + q[12:end] + rr, peer)
PY
pids+=($!)
wait_for "$work/dns.out" ready 5 || fail "dns: $(cat "$work/dns.out")"
wait_for "$work/c.log" "服务器认了：本机 ID" 20 || fail "c never registered: $(cat "$work/c.log")"
v --dir "$work/c" status
[[ "$(echo "$out" | head -1)" == *"服务器 已连"* ]] || fail "c status: [$out]"

[ $failed = 0 ] && echo "tolva without a server: all checks passed"
exit $failed
