#!/usr/bin/env bash
# The VPN between daemons, each in a network namespace of its own joined by veths: the TUN
# adapters with their addresses, MTU and routes, ping and a bulk TCP transfer through the tunnel,
# one address pair (a second peer refused while a tunnel runs, a second tunnel of the same peer
# replacing the first, a host route that exists already refusing the tunnel), a bad route undoing
# the bring-up, stopping twice, the serving daemon's end removing both adapters, a daemon without
# CAP_NET_ADMIN, a raw request with other tunnel addresses, and packets that either end forges
# into the tunnel: only the peer's own tunnel address, sending to this host's, gets through.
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

vpn_net 31170 three
forge="$lib/vpn_forge.py"
# The kernel's own source check would hide what the daemons let through.
for ns in "$n1" "$n2"; do
  for c in all default; do ip netns exec "$ns" sysctl -qw "net.ipv4.conf.$c.rp_filter=0"; done
done

start_in a "$n1" 40370 甲机
start_in b "$n2" 40371 乙机
A="$work/a" B=192.168.77.2:40371
take_password b vpn-pass-7
VQS_PASSWORD=vpn-pass-7 "$vqs" --dir "$A" "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
[ $failed = 0 ] || exit 1

# ---- up: addresses, MTU, routes
out=$("$vqs" --dir "$A" "$B" vpn up --route 10.99.0.0/24 2>&1)
case "$out" in
  "本机 tolva 10.77.0.2 ↔ 对方 tolva 10.77.0.1，路由 10.99.0.0/24") ;;
  *) fail "vpn up: $out" ;;
esac
addr_a=$(in1 ip -o -4 addr show dev tolva 2>&1)
link_a=$(in1 ip -o link show dev tolva 2>&1)
routes_a=$(in1 ip -4 route show dev tolva 2>&1)
addr_b=$(in2 ip -o -4 addr show dev tolva 2>&1)
grep -q "inet 10.77.0.2/32" <<<"$addr_a" || fail "A's address: $addr_a"
grep -q "mtu 1150" <<<"$link_a" || fail "A's MTU: $link_a"
grep -q "^10.99.0.0/24 .*scope link" <<<"$routes_a" || fail "A's route: $routes_a"
grep -q "^10.77.0.1 .*scope link" <<<"$routes_a" || fail "A's host route: $routes_a"
grep -q "inet 10.77.0.1/32" <<<"$addr_b" || fail "B's address: $addr_b"
grep -q "mtu 1150" <<<"$(in2 ip -o link show dev tolva)" || fail "B's MTU"
wait_for "$work/b.log" "VPN：tolva 10.77.0.1 ↔ 10.77.0.2" 5 || fail "B's log: $(cat "$work/b.log")"

in1 ping -c1 -W3 10.77.0.1 >"$work/ping.out" 2>&1 || fail "ping: $(cat "$work/ping.out")"

# ---- forged packets: each side takes from the tunnel only the peer's tunnel address sending to
# its own; the last packet of each run is a real one, and everything before it has arrived by then.
forged_run() {  # sender-ns listener-ns port name: then lines "SRC DST TAG"
  local from=$1 to=$2 port=$3 name=$4 src dst tag
  ip netns exec "$to" python3 "$forge" listen "$port" >"$work/$name.out" 2>&1 &
  pids+=($!)
  wait_for "$work/$name.out" ready 5 || fail "$name listener: $(cat "$work/$name.out")"
  while read -r src dst tag; do
    ip netns exec "$from" python3 "$forge" send tolva "$src" "$dst" "$port" "$tag" ||
      fail "$name: sending $tag"
  done
}
forged_run "$n2" "$n1" 5301 to-a <<'EOF2'
10.77.0.1 10.77.0.2 real-first
8.8.8.8 10.77.0.2 forged-public
10.20.0.2 10.77.0.2 forged-lan-host
10.77.0.2 10.77.0.2 forged-own
10.77.0.1 192.168.77.1 to-lan-address
10.77.0.1 10.77.0.2 real-last
EOF2
forged_run "$n1" "$n2" 5302 to-b <<'EOF2'
10.77.0.2 10.77.0.1 real-first
10.20.0.9 10.77.0.1 forged-source
10.77.0.2 192.168.77.2 to-lan-address
10.77.0.2 192.168.77.3 forwarded
10.77.0.2 10.77.0.1 real-last
EOF2
for run in to-a to-b; do
  wait_for "$work/$run.out" real-last 5 || fail "$run: the real packet did not arrive: $(cat "$work/$run.out")"
  got=$(grep -v ready "$work/$run.out" | tr '\n' ' ')
  [ "$got" = "10.77.0.1 real-first 10.77.0.1 real-last " ] || [ "$got" = "10.77.0.2 real-first 10.77.0.2 real-last " ] ||
    fail "$run: forged packets got through: $got"
done

# ---- 64 MiB over TCP, bit-exact
head -c $((64 << 20)) /dev/urandom >"$work/bulk"
ip netns exec "$n2" python3 -c '
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.77.0.1", 5001)); s.listen(1); print("ready", flush=True)
c, _ = s.accept(); h = hashlib.sha256(); n = 0
while True:
    b = c.recv(1 << 16)
    if not b: break
    h.update(b); n += len(b)
print(n, h.hexdigest(), flush=True)
' >"$work/sink.out" 2>&1 &
pids+=($!)
sink=$!
wait_for "$work/sink.out" ready 5 || fail "sink: $(cat "$work/sink.out")"
in1 python3 -c '
import socket, sys
c = socket.create_connection(("10.77.0.1", 5001), timeout=60)
with open(sys.argv[1], "rb") as f:
    while True:
        b = f.read(1 << 16)
        if not b: break
        c.sendall(b)
c.shutdown(socket.SHUT_WR); c.recv(1)
' "$work/bulk" || fail "bulk send"
wait "$sink"
want="$((64 << 20)) $(sha256sum "$work/bulk" | cut -d' ' -f1)"
[ "$(tail -1 "$work/sink.out")" = "$want" ] || fail "bulk: $(tail -1 "$work/sink.out") / $want"

# ---- one address pair: a second peer is refused while A's tunnel runs
tuns_b() { in2 ip -o link show type tun | wc -l; }
start_in c "$n3" 40372 丙机
C="$work/c"
VQS_PASSWORD=vpn-pass-7 "$vqs" --dir "$C" "$B" auth 2>"$work/auth-c.err" ||
  fail "C's auth: $(cat "$work/auth-c.err")"
pair="隧道地址固定只有一对（10.77.0.1 / 10.77.0.2），一次只能开一条"
out=$("$vqs" --dir "$C" "$B" vpn up 2>&1)
[ "$out" = "vqs：对方建不了内网穿透：已经有别的设备跟我开着内网穿透：$pair" ] ||
  fail "C's tunnel while A's runs: $out"
in3 ip link show tolva >/dev/null 2>&1 && fail "C kept an adapter"
[ "$(tuns_b)" = 1 ] || fail "B has $(tuns_b) adapters"
grep -q "VPN 没开：本机正给 .* 当着内网穿透的那头" "$work/b.log" || fail "B's log of the refusal"
in1 ping -c1 -W3 10.77.0.1 >/dev/null 2>&1 || fail "A's tunnel after C's attempt"
# A's own tunnel to another peer is refused before that peer is asked.
out=$("$vqs" --dir "$A" 192.168.77.3:40372 vpn up 2>&1)
[ "$out" = "vqs：已经跟 $B 开着内网穿透：隧道地址固定只有一对（10.77.0.2 / 10.77.0.1），一次只能开一条" ] ||
  fail "A's second tunnel: $out"
grep -q "VPN" "$work/c.log" && fail "C was asked for A's second tunnel"
# A new tunnel to the same peer replaces the old one at both ends.
out=$("$vqs" --dir "$A" "$B" vpn up 2>&1)
[ "$out" = "本机 tolva 10.77.0.2 ↔ 对方 tolva 10.77.0.1" ] || fail "A's tunnel again: $out"
[ "$(tuns_b)" = 1 ] || fail "B has $(tuns_b) adapters after A's new tunnel"
[ "$(in1 ip -o link show type tun | wc -l)" = 1 ] || fail "A has more than one adapter"
in1 ping -c1 -W3 10.77.0.1 >/dev/null 2>&1 || fail "A's new tunnel"
# The first tunnels' adapters, closed, counted what they dropped, and told of the first drop once.
wait_for "$work/a.log" "网卡 tolva 丢了 4 个源地址或目的地址不对的包" 5 ||
  fail "A's count of dropped packets: $(grep 丢 "$work/a.log")"
wait_for "$work/b.log" "网卡 tolva 丢了 3 个源地址或目的地址不对的包" 5 ||
  fail "B's count of dropped packets: $(grep 丢 "$work/b.log")"
[ "$(grep -c '丢掉从隧道来的包 8.8.8.8 → 10.77.0.2' "$work/a.log")" = 1 ] ||
  fail "A's line of the first drop: $(grep 丢掉 "$work/a.log")"

# ---- down twice
out=$("$vqs" --dir "$A" "$B" vpn down 2>&1)
[ "$out" = "VPN 拆了" ] || fail "down: $out"
tun_gone "$n1" 5 || fail "A's adapter after down"
tun_gone "$n2" 10 || fail "B's adapter after down"
out=$("$vqs" --dir "$A" "$B" vpn down 2>&1)
[ "$out" = "vqs：跟 $B 没有开内网穿透" ] || fail "second down: $out"

# ---- with the pair free again, C's tunnel comes up
out=$("$vqs" --dir "$C" "$B" vpn up 2>&1)
[ "$out" = "本机 tolva 10.77.0.2 ↔ 对方 tolva 10.77.0.1" ] || fail "C's tunnel: $out"
in3 ping -c1 -W3 10.77.0.1 >/dev/null 2>&1 || fail "C's ping"
out=$("$vqs" --dir "$C" "$B" vpn down 2>&1)
[ "$out" = "VPN 拆了" ] || fail "C's down: $out"
tun_gone "$n2" 10 || fail "B's adapter after C's down"

# ---- a route to the peer's address that exists already: no tunnel, nothing left behind
in2 ip route add 10.77.0.2/32 dev lo
out=$("$vqs" --dir "$A" "$B" vpn up 2>&1)
[ "$out" = "vqs：对方建不了内网穿透：加路由 10.77.0.2/32：已经有一条去它的路由（另一条隧道占着这个地址）" ] ||
  fail "up over an existing host route: $out"
tun_gone "$n2" 2 || fail "B kept the adapter whose host route failed"
tun_gone "$n1" 2 || fail "A kept an adapter"
in2 ip route del 10.77.0.2/32 dev lo

# ---- a bad route undoes the bring-up
out=$("$vqs" --dir "$A" "$B" vpn up --route 10.0.0.0/33 2>&1)
[ "$out" = "vqs：掩码位数不对：33" ] || fail "bad route: $out"
tun_gone "$n1" 2 || fail "A's adapter after the bad route"

# ---- stopping B removes both adapters
out=$("$vqs" --dir "$A" "$B" vpn up 2>&1) || fail "up again: $out"
in1 ip link show tolva >/dev/null 2>&1 || fail "A's adapter after up again"
stop_daemon b
tun_gone "$n2" 5 || fail "B's adapter after B stopped"
tun_gone "$n1" 30 || fail "A's adapter after B stopped"
wait_for "$work/a.log" "VPN 到 $B 拆了" 5 || fail "A's end line: $(tail -5 "$work/a.log")"
start_in b "$n2" 40371 乙机

# ---- a raw request with another client address
raw=$(req a "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"vpn\",\"client_ip\":\"10.77.0.9\",\"server_ip\":\"10.77.0.1\"}}")
grep -q '地址不对：10.77.0.1 / 10.77.0.9' <<<"$raw" || fail "raw vpn: $raw"

# ---- without CAP_NET_ADMIN
stop_daemon a
start_in a "$n1" 40370 甲机 setpriv --bounding-set -net_admin --inh-caps -net_admin
out=$("$vqs" --dir "$A" "$B" vpn up 2>&1)
[ "$out" = "vqs：建内网穿透的虚拟网卡要 CAP_NET_ADMIN：tolva 要以 root（或带 CAP_NET_ADMIN）起" ] ||
  fail "no CAP_NET_ADMIN: $out"
in2 ip link show tolva >/dev/null 2>&1 && fail "B kept an adapter"

[ $failed = 0 ] && echo "PASS"
exit $failed
