#!/usr/bin/env bash
# Exit mode: A in ns1 reaches the world through B in ns2 (ns1 – router – ns2 – ns3, where ns3
# holds a web server and a UDP echo that only ns2 can reach). The tunnel's default routes and the
# bypass route to B, names and pages through the exit, bypass networks reached directly, the DNS responder over UDP and TCP, the UDP
# size limit, the refused destinations (B's own addresses among them, one added after the
# tunnel came up), no ICMP, resolv.conf put back with B's end line, a second exit session right
# after the first, and after a crash in exit mode resolv.conf put back at the next start before the
# node starts.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"

source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

if [ "${TOLVA_IN_NETNS}" != root ] || ! ip netns add "te1-$$" 2>/dev/null; then
  echo "SKIP: needs root for named network namespaces"
  exit 77
fi
n1="te1-$$" nr="ter-$$" n2="te2-$$" n3="te3-$$"
for ns in "$nr" "$n2" "$n3"; do ip netns add "$ns"; done
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null
      for ns in "$n1" "$nr" "$n2" "$n3"; do ip netns del "$ns" 2>/dev/null; rm -rf "/etc/netns/$ns"; done
      rm -rf "$work"' EXIT
# What `ip netns exec` binds over /etc/resolv.conf and /etc/hosts: the machine's stay untouched.
for ns in "$n1" "$nr" "$n2" "$n3"; do
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 192.0.2.53" >"/etc/netns/$ns/resolv.conf"
  echo "127.0.0.1 localhost" >"/etc/netns/$ns/hosts"
done
echo "10.10.3.2 web.test" >>"/etc/netns/$n2/hosts"
# B's own lookups of unknown names fail at once (nothing answers there).
echo "nameserver 127.0.0.1" >"/etc/netns/$n2/resolv.conf"
cp "/etc/netns/$n1/resolv.conf" "$work/resolv.before"
if ! ip netns exec "$n1" sh -c 'exec 3<>/dev/net/tun' 2>/dev/null; then
  echo "SKIP: no /dev/net/tun"
  exit 77
fi
in1() { ip netns exec "$n1" "$@"; }
in2() { ip netns exec "$n2" "$@"; }
in3() { ip netns exec "$n3" "$@"; }
inr() { ip netns exec "$nr" "$@"; }
ip link add a1 netns "$n1" type veth peer name r1 netns "$nr"
ip link add r2 netns "$nr" type veth peer name b1 netns "$n2"
ip link add b2 netns "$n2" type veth peer name c1 netns "$n3"
for ns in "$n1" "$nr" "$n2" "$n3"; do ip netns exec "$ns" ip link set lo up; done
in1 ip addr add 10.10.1.2/24 dev a1
inr ip addr add 10.10.1.1/24 dev r1
inr ip addr add 10.10.2.1/24 dev r2
in2 ip addr add 10.10.2.2/24 dev b1
in2 ip addr add 10.10.3.1/24 dev b2
in3 ip addr add 10.10.3.2/24 dev c1
for pair in "$n1 a1" "$nr r1" "$nr r2" "$n2 b1" "$n2 b2" "$n3 c1"; do
  set -- $pair
  ip netns exec "$1" ip link set "$2" up
done
inr sysctl -q -w net.ipv4.ip_forward=1
in1 ip route add default via 10.10.1.1
in2 ip route add default via 10.10.2.1

# ns3: a page and a UDP echo that answers with as many bytes as the request asks for
mkdir -p "$work/www"
echo "exit page 42" >"$work/www/index.html"
ip netns exec "$n3" python3 -m http.server 8080 --bind 10.10.3.2 --directory "$work/www" >"$work/http.log" 2>&1 &
pids+=($!)
ip netns exec "$n3" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.10.3.2", 9999))
while True:
    d, a = s.recvfrom(100)
    s.sendto(b"x" * int(d), a)
' &
pids+=($!)

# B's own services on its inner address, which the exit must not reach: ns3 can, A cannot.
for at in 10.10.3.1:8083 10.10.9.9:8084; do
  ip netns exec "$n2" python3 -c '
import socket, sys
host, port = sys.argv[1].split(":")
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IP, 15, 1)  # IP_FREEBIND: the second address comes later
s.bind((host, int(port))); s.listen(4)
while True:
    c, _ = s.accept(); c.sendall(b"inner service\n"); c.close()
' "$at" &
  pids+=($!)
done

ip netns exec "$n2" "$testdir" --dir "$work/srv" --port 31180 >"$work/srv.out" 2>"$work/srv.err" &
pids+=($!)
wait_for "$work/srv.out" . 5 || fail "directory did not start: $(cat "$work/srv.err")"
server_fp=$(head -1 "$work/srv.out")

start_in() {  # name namespace port computer-name
  mkdir -p -m 700 "$work/$1"
  printf '{\n  "server": "10.10.2.2:31180",\n  "server_fp": "%s",\n  "port": %s\n}\n' \
    "$server_fp" "$3" >"$work/$1/tolva.json"
  : >"$work/$1.log"
  COMPUTERNAME="$4" SPDLOG_LEVEL=debug ip netns exec "$2" "$tolva" --dir "$work/$1" \
    >>"$work/$1.log" 2>&1 &
  pids+=($!)
  eval "pid_$1=$!"
  wait_for "$work/$1.log" "tolva 起来了" 10 || fail "daemon $1 not up: $(cat "$work/$1.log")"
}
start_in a "$n1" 40380 甲机
start_in b "$n2" 40381 乙机
A="$work/a" B=10.10.2.2:40381
take_password b exit-pass-3
VQS_PASSWORD=exit-pass-3 "$vqs" --dir "$A" "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
[ $failed = 0 ] || exit 1

# ---- up: default routes on the tunnel, B outside it, DNS to the tunnel
out=$("$vqs" --dir "$A" "$B" vpn up --exit 2>&1)
[ "$out" = "本机 tolva 10.77.0.2 ↔ 对方 乙机（出口） 10.77.0.1；经对方上网（默认路由指到隧道上，DNS 用 10.77.0.1）" ] ||
  fail "vpn up --exit: $out"
routes=$(in1 ip -4 route show 2>&1)
grep -q "^0.0.0.0/1 dev tolva" <<<"$routes" || fail "0.0.0.0/1: $routes"
grep -q "^128.0.0.0/1 dev tolva" <<<"$routes" || fail "128.0.0.0/1: $routes"
grep -q "^10.10.2.2 via 10.10.1.1 dev a1" <<<"$routes" || fail "bypass to B: $routes"
grep -q "^nameserver 10.77.0.1$" "/etc/netns/$n1/resolv.conf" ||
  fail "resolv.conf: $(cat "/etc/netns/$n1/resolv.conf")"
grep -q "tolva-exit" "/etc/netns/$n1/resolv.conf" || fail "resolv.conf marker"

# ---- names and a page through the exit
page=$(in1 curl -s -m 10 http://web.test:8080/ 2>&1)
[ "$page" = "exit page 42" ] || fail "curl: $page"
got=$(in1 getent hosts web.test)
[ "$(awk '{print $1}' <<<"$got")" = "10.10.3.2" ] || fail "getent: $got"
# A query crosses the tunnel as one datagram, which a loaded machine may drop: dig retries as
# resolvers do.
a=$(in1 dig +tries=3 +time=5 @10.77.0.1 web.test A +noall +answer 2>&1)
grep -qE "^web\.test\.\s+60\s+IN\s+A\s+10\.10\.3\.2$" <<<"$a" || fail "dig A: $a"
aaaa=$(in1 dig +tries=3 +time=5 @10.77.0.1 web.test AAAA 2>&1)
grep -q "status: NOERROR" <<<"$aaaa" && grep -q "ANSWER: 0" <<<"$aaaa" || fail "dig AAAA: $aaaa"
t=$(in1 dig +tcp +tries=1 +time=5 @10.77.0.1 web.test A +noall +answer 2>&1)
grep -qE "^web\.test\.\s+60\s+IN\s+A\s+10\.10\.3\.2$" <<<"$t" || fail "dig +tcp: $t"
nx=$(in1 dig +tries=3 +time=5 @10.77.0.1 nothing.invalid A 2>&1)
grep -q "status: NXDOMAIN" <<<"$nx" || fail "dig unknown: $nx"

# ---- the UDP size limit: 1122 bytes pass, 1200 do not
udp() {  # size: prints the bytes received or "none"
  in1 python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(3)
s.sendto(sys.argv[1].encode(), ("10.10.3.2", 9999))
try: print(len(s.recv(70000)))
except socket.timeout: print("none")
' "$1"
}
[ "$(udp 1122)" = 1122 ] || fail "UDP 1122"
[ "$(udp 1200)" = none ] || fail "UDP 1200 passed"

# ---- refused: the exit's own port 22 closes soon; no ICMP
closed=$(in1 python3 -c '
import socket, time
t = time.time(); c = socket.create_connection(("10.77.0.1", 22), timeout=5); c.settimeout(5)
try: b = c.recv(10)
except OSError: b = b""
print("closed" if b == b"" and time.time() - t < 3.5 else "open")
' 2>&1)
[ "$closed" = closed ] || fail "port 22: $closed"
wait_for "$work/b.log" "出口：不连 10.77.0.1:22（本机这头只答 DNS）" 5 || fail "B's refusal line"
in1 ping -c1 -W2 10.10.3.2 >/dev/null 2>&1 && fail "ping of ns3 answered"

# ---- B's own addresses: its inner one, and one that appeared after the tunnel came up
inner() {  # [namespace] address port: what a connection there reads (A's: through the exit)
  local ns=$n1
  [ $# = 3 ] && { ns=$1; shift; }
  ip netns exec "$ns" python3 -c '
import socket, sys
try:
    c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5); c.settimeout(5)
    print(c.recv(100).decode().strip() or "closed")
except OSError as e:
    print("error", e)
' "$1" "$2"
}
[ "$(inner "$n3" 10.10.3.1 8083)" = "inner service" ] ||
  fail "the inner service does not answer on B's own network"
got=$(inner 10.10.3.1 8083)
[ "$got" = closed ] || fail "B's inner address through the exit: $got"
wait_for "$work/b.log" "出口：不连 10.10.3.1:8083（不让连出口机自己的地址（只转到别的机器））" 5 ||
  fail "B's refusal of its inner address: $(grep 出口 "$work/b.log" | tail -3)"
in2 ip addr add 10.10.9.9/32 dev lo
got=$(inner 10.10.9.9 8084)
[ "$got" = closed ] || fail "B's new address through the exit: $got"
wait_for "$work/b.log" "出口：不连 10.10.9.9:8084（不让连出口机自己的地址" 5 ||
  fail "B's refusal of its new address"
# An address outside B is still reached through it.
page=$(in1 curl -s -m 10 http://10.10.3.2:8080/ 2>&1)
[ "$page" = "exit page 42" ] || fail "ns3 after the refusals: $page"

# ---- down: resolv.conf back, B's end line (the UDP count holds the two echoes and whatever
# A's node itself sent outside the tunnel's bypass; the refusals the three above and A's node's
# own probes of B's inner address)
out=$("$vqs" --dir "$A" "$B" vpn down 2>&1)
[ "$out" = "VPN 拆了" ] || fail "down: $out"
for i in $(seq 50); do
  cmp -s "$work/resolv.before" "/etc/netns/$n1/resolv.conf" && break
  sleep 0.1
done
cmp -s "$work/resolv.before" "/etc/netns/$n1/resolv.conf" ||
  fail "resolv.conf after down: $(cat "/etc/netns/$n1/resolv.conf")"
in1 ip -4 route show | grep -q "^10.10.2.2 via" && fail "bypass route kept"
wait_for "$work/b.log" "出口停了：转过 TCP 2 条、UDP [2-9] 个会话、答 DNS [0-9]* 次，不让连的 [0-9]*、连不上的 0" 10 ||
  fail "B's end line: $(grep -E "出口停了|出口：不" "$work/b.log")"

# ---- bypass networks: a host in one is reached directly through A's old gateway, its packets
# outside the tunnel; a host outside them through the exit; the route goes with the tunnel
for at in 10.20.5.1 10.30.5.1; do inr ip addr add "$at/32" dev lo; done
ip netns exec "$nr" python3 -c '
import socket, threading
def serve(host):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 8090)); s.listen(4)
    while True:
        c, peer = s.accept(); c.sendall((peer[0] + "\n").encode()); c.close()
for h in ("10.20.5.1", "10.30.5.1"): threading.Thread(target=serve, args=(h,)).start()
' &
pids+=($!)
out=$("$vqs" --dir "$A" "$B" vpn up --exit --bypass 10.0.0.0/33 2>&1)
[ "$out" = "vqs：掩码位数不对：33" ] || fail "a malformed bypass network: $out"
out=$("$vqs" --dir "$A" "$B" vpn up --exit --bypass 10.20.0.0/16 2>&1)
case "$out" in *"经对方上网"*) ;; *) fail "vpn up --exit --bypass: $out" ;; esac
routes=$(in1 ip -4 route show 2>&1)
grep -q "^10.20.0.0/16 via 10.10.1.1 dev a1" <<<"$routes" || fail "bypass network route: $routes"
grep -q "例外网段 10.20.0.0/16 不走隧道（走原来的网关 10.10.1.1）" "$work/a.log" ||
  fail "no line of the bypass network: $(grep 例外 "$work/a.log")"
for i in $(seq 50); do [ "$(inner 10.30.5.1 8090)" = 10.10.2.2 ] && break; sleep 0.1; done
via=$(in1 ip -4 route get 10.20.5.1 2>&1)
grep -q "via 10.10.1.1 dev a1" <<<"$via" || fail "the bypass host's route: $via"
got=$(inner 10.20.5.1 8090)
[ "$got" = 10.10.1.2 ] || fail "the bypass host saw $got, not A's own address"
got=$(inner 10.30.5.1 8090)
[ "$got" = 10.10.2.2 ] || fail "a host outside the bypass network saw $got, not the exit's address"
out=$("$vqs" --dir "$A" "$B" vpn down 2>&1)
[ "$out" = "VPN 拆了" ] || fail "down after the bypass: $out"
for i in $(seq 50); do in1 ip -4 route show | grep -q "^10.20.0.0/16" || break; sleep 0.1; done
in1 ip -4 route show | grep -q "^10.20.0.0/16" && fail "bypass network route kept after down"

# ---- a second exit session right after the first: B's stack takes another address for it, the
# first one's connections being in TIME_WAIT still
out=$("$vqs" --dir "$A" "$B" vpn up --exit --bypass 10.20.0.0/16 2>&1) || fail "exit mode again: $out"
grep -q "tolva-exit" "/etc/netns/$n1/resolv.conf" || fail "resolv.conf not rewritten again"
page=$(in1 curl -s -m 10 http://web.test:8080/ 2>&1)
[ "$page" = "exit page 42" ] || fail "curl in the second exit session: $page"

# ---- A dies in exit mode: its next start puts resolv.conf back first, before the node starts
kill -9 "$pid_a"
wait "$pid_a" 2>/dev/null
grep -q "tolva-exit" "/etc/netns/$n1/resolv.conf" || fail "the crash left resolv.conf unmarked"
in1 ip -4 route show | grep -q "^10.20.0.0/16 via" || fail "the crash left no bypass route to clean"
start_in a "$n1" 40380 甲机
# The routes beside the tunnel that the killed run made are gone too, said in this system's words.
wait_for "$work/a.log" "上次经对方上网没收尾：删了留下的 [0-9]* 条绕开隧道的路由" 5 ||
  fail "no line of the routes removed: $(grep 没收尾 "$work/a.log")"
in1 ip -4 route show | grep -q "^10.20.0.0/16 via" && fail "the killed run's bypass route is still there"
cmp -s "$work/resolv.before" "/etc/netns/$n1/resolv.conf" ||
  fail "resolv.conf after the restart: $(cat "/etc/netns/$n1/resolv.conf")"
repaired=$(grep -n "上次经对方上网没收尾：把 /etc/resolv.conf 改回去了" "$work/a.log" | head -1 | cut -d: -f1)
node_up=$(grep -n "INFO tolva: 本机 UDP" "$work/a.log" | head -1 | cut -d: -f1)
[ -n "$repaired" ] && [ -n "$node_up" ] && [ "$repaired" -lt "$node_up" ] ||
  fail "resolv.conf put back at line ${repaired:-none}, the node up at ${node_up:-none}"
echo "SKIP part: systemd-resolved is not PID 1's here; its per-link DNS case is not run"

[ $failed = 0 ] && echo "PASS"
exit $failed
