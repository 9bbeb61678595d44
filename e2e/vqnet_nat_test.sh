#!/usr/bin/env bash
# Hole punching through real NAT, in five private network namespaces:
#
#   ha 10.0.1.2 ── 10.0.1.1 ra 198.51.100.1 ──┐
#                                               pub (192.0.2.1: test directory + relay)
#   hb 10.0.2.2 ── 10.0.2.1 rb 203.0.113.1  ──┘
#
# ra and rb masquerade their hosts behind their outside addresses; pub routes between the two
# outside networks and knows nothing of the private ones, so the hosts reach each other only
# through the routers' public addresses (a punched path is "direct", not "lan"). Every veth pair
# is made between two of these namespaces: nothing is attached to the machine's own network.
#
# 1. the test bed: UDP crosses both NATs with the routers' addresses as source, conntrack shows
#    the masquerading, private addresses do not cross pub; both nodes are welcomed by the
#    directory with the routers' outside addresses;
# 2. A dials B by device ID: a direct path is selected within 10 s and the relay path is kept;
# 3. A's drop filter cuts B's public address: the direct path is closed as dead and the relay
#    carries the connection again within about 2 s;
# 4. punching keeps failing, so A moves to a fresh UDP port: the connection stays up, leaves
#    from the new port, and is punched again once the filter is lifted;
# 5. 10 % random loss on A's router: a 100 MiB echo completes bit-exact.
set -u
harness="$1"
testdir="$2"

if [ "$(id -u)" != 0 ]; then
  echo "SKIP: needs root for network namespaces and iptables"
  exit 77
fi
if ! command -v iptables >/dev/null; then
  echo "SKIP: iptables is not installed (scripts/setup.sh installs it)"
  exit 77
fi
export TOLVA_NO_UPDATE_CHECK=1
# The system's interpreter: a wrapper found earlier on PATH may take seconds to start.
py=/usr/bin/python3
[ -x $py ] || py=python3

tag="vqnat$$"
pub="$tag-pub" ra="$tag-ra" rb="$tag-rb" ha="$tag-ha" hb="$tag-hb"
namespaces=("$pub" "$ra" "$rb" "$ha" "$hb")
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
in_ns() {  # name command...
  local ns="$1"
  shift
  ip netns exec "$ns" "$@"
}
wait_for() {  # file pattern seconds: true once a line of file matches
  local i
  for i in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Later steps build on earlier ones: stop at the first step that failed.
stop_if_failed() {
  [ $failed = 0 ] || exit 1
}

# ---- The test bed ------------------------------------------------------------------------------
host_links=$(ip -o link show | wc -l)
if ! ip netns add "$pub" 2>"$work/netns.err"; then
  echo "SKIP: cannot make network namespaces: $(cat "$work/netns.err")"
  exit 77
fi
if ! in_ns "$pub" iptables -t nat -L -n >/dev/null 2>"$work/nat.err"; then
  echo "SKIP: no iptables nat table here: $(cat "$work/nat.err")"
  exit 77
fi
set_up() {
  local ns
  for ns in "$ra" "$rb" "$ha" "$hb"; do ip netns add "$ns" || return 1; done
  for ns in "${namespaces[@]}"; do ip -n "$ns" link set lo up || return 1; done
  # Each pair is born with one end in each namespace.
  ip -n "$ha" link add up0 type veth peer name lan0 netns "$ra" || return 1
  ip -n "$hb" link add up0 type veth peer name lan0 netns "$rb" || return 1
  ip -n "$ra" link add wan0 type veth peer name ra0 netns "$pub" || return 1
  ip -n "$rb" link add wan0 type veth peer name rb0 netns "$pub" || return 1
  local side host router outside gw net
  for side in a b; do
    if [ $side = a ]; then
      host=$ha router=$ra outside=198.51.100.1 gw=198.51.100.254 net=1
    else
      host=$hb router=$rb outside=203.0.113.1 gw=203.0.113.254 net=2
    fi
    ip -n "$host" addr add 10.0.$net.2/24 dev up0 || return 1
    ip -n "$host" link set up0 up || return 1
    ip -n "$host" route add default via 10.0.$net.1 || return 1
    ip -n "$router" addr add 10.0.$net.1/24 dev lan0 || return 1
    ip -n "$router" addr add $outside/24 dev wan0 || return 1
    ip -n "$router" link set lan0 up || return 1
    ip -n "$router" link set wan0 up || return 1
    ip -n "$router" route add default via $gw || return 1
    in_ns "$router" sysctl -qw net.ipv4.ip_forward=1 || return 1
    in_ns "$router" iptables -t nat -A POSTROUTING -o wan0 -j MASQUERADE || return 1
    ip -n "$pub" addr add $gw/24 dev r${side}0 || return 1
    ip -n "$pub" link set r${side}0 up || return 1
  done
  # The directory's address is pub's own, and pub answers from it on both sides (the test
  # directory replies from whatever source the route gives; a router's conntrack would drop a
  # reply from another address). pub has no route to the private networks.
  ip -n "$pub" addr add 192.0.2.1/32 dev lo || return 1
  ip -n "$pub" route replace 198.51.100.0/24 dev ra0 src 192.0.2.1 || return 1
  ip -n "$pub" route replace 203.0.113.0/24 dev rb0 src 192.0.2.1 || return 1
  in_ns "$pub" sysctl -qw net.ipv4.ip_forward=1 || return 1
}
if ! set_up 2>"$work/setup.err"; then
  echo "FAIL setting up the namespaces: $(cat "$work/setup.err")"
  exit 1
fi
[ "$(ip -o link show | wc -l)" = "$host_links" ] ||
  fail "the machine's own namespace gained links: $(ip -o link show)"

# UDP from each host to pub arrives from its router's outside address.
udp_listen() {  # ns ip port count seconds: prints "ip:port" of each datagram's source
  in_ns "$1" timeout "$5" $py -u -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
for _ in range(int(sys.argv[3])):
    data, src = s.recvfrom(100)
    print("%s:%d %s" % (src[0], src[1], data.decode()), flush=True)' "$2" "$3" "$4"
}
udp_send() {  # ns ip port source-port text
  in_ns "$1" $py -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", int(sys.argv[3])))
s.sendto(sys.argv[4].encode(), (sys.argv[1], int(sys.argv[2])))' "$2" "$3" "$4" "$5"
}
udp_listen "$pub" 192.0.2.1 9000 2 10 >"$work/udp.out" 2>&1 &
listener=$!
wait_for "$work/udp.out" ready 5 || fail "UDP listener in pub did not start: $(cat "$work/udp.out")"
udp_send "$ha" 192.0.2.1 9000 9001 from-a
udp_send "$hb" 192.0.2.1 9000 9002 from-b
wait $listener
grep -qx "198.51.100.1:[0-9]* from-a" "$work/udp.out" ||
  fail "UDP from ha did not arrive through ra's NAT: $(cat "$work/udp.out")"
grep -qx "203.0.113.1:[0-9]* from-b" "$work/udp.out" ||
  fail "UDP from hb did not arrive through rb's NAT: $(cat "$work/udp.out")"
# The routers' connection tracking shows the masquerading: the original tuple from the host, the
# reply tuple to the router's outside address.
conntrack_shows() {  # router host outside
  in_ns "$1" cat /proc/net/nf_conntrack 2>/dev/null |
    grep "udp .*src=$2 dst=192.0.2.1 .*dport=9000 .*src=192.0.2.1 dst=$3 sport=9000"
}
conntrack_shows "$ra" 10.0.1.2 198.51.100.1 >/dev/null ||
  fail "ra's conntrack shows no masqueraded flow: $(in_ns "$ra" cat /proc/net/nf_conntrack)"
conntrack_shows "$rb" 10.0.2.2 203.0.113.1 >/dev/null ||
  fail "rb's conntrack shows no masqueraded flow: $(in_ns "$rb" cat /proc/net/nf_conntrack)"
# Across pub only the public addresses answer: hb reaches ha's router, not ha itself.
udp_listen "$ra" 198.51.100.1 9010 1 5 >"$work/udp_pub.out" 2>&1 &
listener=$!
udp_listen "$ha" 10.0.1.2 9011 1 5 >"$work/udp_priv.out" 2>&1 &
listener2=$!
wait_for "$work/udp_pub.out" ready 5 && wait_for "$work/udp_priv.out" ready 5
udp_send "$hb" 198.51.100.1 9010 9012 public
udp_send "$hb" 10.0.1.2 9011 9013 private 2>/dev/null
wait $listener $listener2
grep -qx "203.0.113.1:[0-9]* public" "$work/udp_pub.out" ||
  fail "UDP from hb to ra's outside address: $(cat "$work/udp_pub.out")"
grep -q "private" "$work/udp_priv.out" && fail "a private address was routed across pub"
[ $failed = 0 ] && echo "test bed: UDP crosses both NATs, conntrack masquerades, private nets stay apart"

stop_if_failed
# The directory in pub, the nodes' data directories.
# Started without the function: $! must be the server's pid, not a wrapper's that a kill leaves
# the server behind.
ip netns exec "$pub" "$testdir" --dir "$work/dir" --port 31150 >"$work/dir.out" 2>"$work/dir.err" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/dir.out" ] && break
  sleep 0.1
done
server_fp=$(head -1 "$work/dir.out")
if [ ${#server_fp} != 64 ]; then
  echo "FAIL directory did not start: $(cat "$work/dir.err")"
  exit 1
fi
for n in a b a2; do
  mkdir -p "$work/$n"
  printf '{\n  "server": "192.0.2.1:31150",\n  "server_fp": "%s"\n}\n' "$server_fp" \
    >"$work/$n/tolva.json"
done

# B serves on a fixed port behind rb.
ip netns exec "$hb" "$harness" serve --dir "$work/b" --port 40002 >"$work/b.out" 2>"$work/b.err" &
pids+=($!)
wait_for "$work/b.err" "服务器认了" 10 || fail "B not welcomed: $(cat "$work/b.err")"
wait_for "$work/b/id" . 5  # the welcome is logged just before the ID is saved
b_id=$(cat "$work/b/id" 2>/dev/null)
[ ${#b_id} = 9 ] || fail "B saved no ID"
grep -q "服务器认了：本机 ID $b_id，公网地址 203.0.113.1:[0-9]*$" "$work/b.err" ||
  fail "B's public address is not rb's outside address: $(grep 服务器认了 "$work/b.err")"

stop_if_failed
# The last status line of B that has a connection to peer $1, as JSON ("" when none).
b_conn() {  # peer-id
  tac "$work/b.out" | $py -c 'import json, sys
for line in sys.stdin:
    if not line.startswith("{"):
        continue
    for peer in json.loads(line).get("peers", []):
        if peer.get("id") == sys.argv[1]:
            print(json.dumps(peer, ensure_ascii=False, separators=(",", ":")))
            sys.exit(0)' "$1"
}
# True when the connection JSON on stdin has a selected path of kind $1 (and, with $2, a path of
# kind $2 as well).
has_paths() {  # selected-kind [other-kind]
  $py -c 'import json, sys
paths = json.loads(sys.stdin.read().strip() or "{}").get("paths", [])
ok = any(p["kind"] == sys.argv[1] and p["selected"] for p in paths)
if len(sys.argv) > 2:
    ok = ok and any(p["kind"] == sys.argv[2] for p in paths)
sys.exit(0 if ok else 1)' "$@"
}

stop_if_failed
# ---- 2. Dial by device ID: a punched direct path, the relay kept --------------------------------
# A holds the connection after its echo; its drop filter starts empty.
: >"$work/a.drop"
start_ms=$(now_ms)
in_ns "$ha" env TOLVA_TEST_DROP="$work/a.drop" timeout 200 "$harness" echo --dir "$work/a" \
  "$b_id" --bytes 1048576 --hold >"$work/a.out" 2>"$work/a.err" &
a_pid=$!
pids+=($a_pid)
wait_for "$work/a.err" "服务器认了" 10 || fail "A not welcomed: $(cat "$work/a.err")"
wait_for "$work/a/id" . 5  # the welcome is logged just before the ID is saved
a_id=$(cat "$work/a/id" 2>/dev/null)
[ ${#a_id} = 9 ] || fail "A saved no ID"
grep -q "服务器认了：本机 ID $a_id，公网地址 198.51.100.1:[0-9]*$" "$work/a.err" ||
  fail "A's public address is not ra's outside address: $(grep 服务器认了 "$work/a.err")"
[ $failed = 0 ] && echo "test bed: both nodes welcomed from the routers' outside addresses" \
  "($(sed -n 's/.*公网地址 //p' "$work/a.err" | head -1), $(sed -n 's/.*公网地址 //p' "$work/b.err" | head -1))"

wait_for "$work/a.out" '"ok":true' 20 || fail "2. A's echo to $b_id: $(cat "$work/a.out"; tail -n 5 "$work/a.err")"
direct_a="改走 #[0-9]* 203\.0\.113\.1:[0-9]* Direct"
left=$((10 - ($(now_ms) - start_ms) / 1000))
[ $left -ge 1 ] || left=1
if wait_for "$work/a.err" "$direct_a" $left; then
  echo "2. A selected a direct path after $(($(now_ms) - start_ms)) ms"
else
  fail "2. A selected no direct path to 203.0.113.1 within 10 s: $(grep -E '新路通了|改走|路断了|打洞' "$work/a.err")"
fi
sleep 1.2  # a status line of B's that was written after the selection
b_peer=$(b_conn "$a_id")
echo "$b_peer" | has_paths direct relay ||
  fail "2. B's status has no selected direct path beside a relay path: $b_peer"
case "$b_peer" in
  *'"addr":"198.51.100.1:'*'"kind":"direct"'*) ;;
  *) fail "2. B's direct path is not to ra's outside address: $b_peer" ;;
esac
grep -q "路断了：#[0-9]* .* Relay" "$work/a.err" && fail "2. A closed its relay path: $(cat "$work/a.err")"

stop_if_failed
# ---- 3. The direct path dropped: closed as dead, the relay selected -----------------------------
drop_ms=$(now_ms)
echo 203.0.113.1 >"$work/a.drop"
# The filter reads its file again within a second; the dead-path threshold is at most 2.4 s.
if wait_for "$work/a.err" "关掉不通的路：#[0-9]* 203\.0\.113\.1:[0-9]*（[0-9]* 毫秒没收到包）" 5; then
  closed_ms=$(($(now_ms) - drop_ms))
  wait_for "$work/a.err" "改走 #[0-9]* .* Relay" 1 ||
    fail "3. A did not go back to the relay: $(grep -E '改走|关掉' "$work/a.err")"
  echo "3. A closed the dead direct path $closed_ms ms after the filter was written"
  [ $closed_ms -le 4000 ] || fail "3. the dead direct path was closed only after $closed_ms ms"
else
  fail "3. A never closed the dropped direct path: $(grep -E '改走|关掉|路断了' "$work/a.err")"
fi

stop_if_failed
# ---- 4. A moves to a fresh UDP port with the connection open ------------------------------------
# With the filter still on, punch rounds keep failing; after more than two rounds the
# housekeeping ticker moves the dialling side to a new port.
old_port=$(sed -n 's/.*本机 UDP .*:\([0-9]*\)，指纹.*/\1/p' "$work/a.err" | head -1)
moved="打洞连着 3 轮以上不通、本机也没有不经中继的路：换了本机 UDP 口 .*:\([0-9]*\)$"
if wait_for "$work/a.err" "$moved" 60; then
  new_port=$(sed -n "s/.*$moved/\1/p" "$work/a.err" | head -1)
  echo "4. A moved from UDP port $old_port to $new_port"
  [ "$new_port" != "$old_port" ] || fail "4. A's port did not change ($new_port)"
  # A new direct path may follow the move at once: look for it from the move line on.
  mark=$(($(grep -n "$moved" "$work/a.err" | head -1 | cut -d: -f1) - 1))
  : >"$work/a.drop"
  # Its packets now leave from the new port: ra tracks a flow from it to the directory.
  sleep 1
  in_ns "$ra" cat /proc/net/nf_conntrack | grep -q "udp .*src=10.0.1.2 dst=192.0.2.1 sport=$new_port " ||
    fail "4. ra sees nothing from A's new port $new_port: $(in_ns "$ra" cat /proc/net/nf_conntrack)"
  # With the filter lifted, a later round punches a new direct path from the new port.
  for _ in $(seq 450); do
    tail -n +$((mark + 1)) "$work/a.err" | grep -q "$direct_a" && break
    sleep 0.1
  done
  tail -n +$((mark + 1)) "$work/a.err" | grep -q "$direct_a" ||
    fail "4. no direct path after the move: $(tail -n +$((mark + 1)) "$work/a.err")"
  sleep 1.2
  b_peer=$(b_conn "$a_id")
  echo "$b_peer" | has_paths direct relay ||
    fail "4. B's connection after A's move: $b_peer"
  # B's direct path now goes to ra's mapping of the new port, not of the old one.
  old_public=$(sed -n 's/.*公网地址 //p' "$work/a.err" | head -1)
  echo "$b_peer" | $py -c 'import json, sys
paths = json.loads(sys.stdin.read().strip() or "{}").get("paths", [])
sys.exit(0 if any(p["kind"] == "direct" and p["selected"] and p["addr"] != sys.argv[1]
                  for p in paths) else 1)' "$old_public" ||
    fail "4. B still sends to A's old mapping $old_public: $b_peer"
else
  fail "4. A never moved to a new port: $(grep -E '打洞|换了|UDP 口' "$work/a.err")"
fi
kill -0 $a_pid 2>/dev/null || fail "4. A's held echo ended: $(cat "$work/a.out")"
grep -q '"closed"' "$work/a.out" && fail "4. A's connection closed: $(cat "$work/a.out")"
kill $a_pid 2>/dev/null

stop_if_failed
# ---- 5. 10 % random loss on A's router: 100 MiB bit-exact ---------------------------------------
in_ns "$ra" iptables -A FORWARD -m statistic --mode random --probability 0.1 -j DROP ||
  fail "5. no loss rule on ra"
bytes=104857600
in_ns "$ha" timeout 150 "$harness" echo --dir "$work/a2" "$b_id" --bytes $bytes \
  >"$work/a2.out" 2>"$work/a2.err"
rc=$?
case "$(cat "$work/a2.out")" in
  *'"bytes":'$bytes*'"id":"'"$b_id"'"'*'"ok":true'*) ;;
  *) fail "5. 100 MiB echo under 10 % loss rc=$rc: $(cat "$work/a2.out"; tail -n 5 "$work/a2.err")" ;;
esac
dropped=$(in_ns "$ra" iptables -L FORWARD -v -n -x | awk '/statistic/ { print $1 }')
echo "5. echo under loss: $(cat "$work/a2.out") (ra dropped ${dropped:-?} packets)"
grep -q "$direct_a" "$work/a2.err" || echo "note: the lossy echo never left the relay"

[ $failed = 0 ] && echo "vqnet nat: all checks passed"
exit $failed
