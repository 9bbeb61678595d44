#!/usr/bin/env bash
# Dialling end to end inside private network namespaces: the own address, a direct dial that
# both sides remember, reuse of a live connection, a device that changed its identity, an
# unknown peer without a Hello, and LAN discovery between two namespaces joined by a veth pair.
set -u
harness="$1"

source "$(dirname "$0")/netns_prelude.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  ip netns del vqlan0-$$ 2>/dev/null
  ip netns del vqlan1-$$ 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
json_field() {  # file key: the value of a top-level string member of the first line
  head -1 "$1" | sed -n "s/.*\"$2\":\"\([^\"]*\)\".*/\1/p"
}
start_server() {  # dir port out
  "$harness" serve --dir "$1" --port "$2" >"$3" 2>"$3.err" &
  pids+=($!)
  for _ in $(seq 50); do
    [ -s "$3" ] && return 0
    sleep 0.1
  done
  fail "server in $1 did not start: $(cat "$3.err")"
}

B="$work/b"
start_server "$B" 40001 "$work/b.out"
b_pid=${pids[-1]}
b_fp=$(json_field "$work/b.out" fp)

# The node's own identity at its own address is ourselves.
"$harness" echo --dir "$B" 127.0.0.1:40001 --bytes 10 >/dev/null 2>"$work/self.err"
[ "$(tail -n 1 "$work/self.err")" = "127.0.0.1:40001 是本机自己" ] ||
  fail "own address: $(cat "$work/self.err")"

# A direct dial is remembered on both sides; the same text a few seconds later reuses it.
out=$("$harness" echo --dir "$work/a" 127.0.0.1:40001 --bytes 1000 --again 2 2>"$work/a.err")
case "$out" in
  *'"id":"fp:'"$b_fp"'"'*'"reused":true'*) ;;
  *) fail "direct dial: $out $(cat "$work/a.err")" ;;
esac
grep -q "\"fp:$b_fp\"" "$work/a/direct.json" || fail "dialler's direct.json: $(cat "$work/a/direct.json")"
sleep 0.5
a_fp=$(sed -n 's/.*指纹 \([0-9a-f]\{64\}\).*/\1/p' "$work/a.err" | head -1)
grep -q "\"fp:$a_fp\"" "$B/direct.json" || fail "answerer's direct.json: $(cat "$B/direct.json")"

# An unknown peer that says nothing is closed after 5 s.
out=$("$harness" echo --dir "$work/c" 127.0.0.1:40001 --no-hello 2>/dev/null)
case "$out" in
  *'"code":1,"reason":"不认识的设备"'*) ;;
  *) fail "silent peer: $out" ;;
esac
ms=$(echo "$out" | sed -n 's/.*"after_ms":\([0-9]*\).*/\1/p')
[ "${ms:-0}" -ge 4500 ] || fail "silent peer closed after ${ms} ms"

# B gets a new identity at the same address: the remembered fingerprint no longer answers there.
kill -INT "$b_pid"
wait "$b_pid"
rm -f "$B/cert.der" "$B/key.der"
start_server "$B" 40001 "$work/b2.out"
"$harness" echo --dir "$work/a" "fp:$b_fp" --bytes 10 >/dev/null 2>"$work/changed.err"
[ "$(tail -n 1 "$work/changed.err")" = \
  "127.0.0.1:40001 上换了一台设备（证书指纹跟以前的不一样），不连；要连新的这台就重新填一次地址" ] ||
  fail "changed device: $(cat "$work/changed.err")"

# LAN discovery between two namespaces joined by a veth pair named like real adapters. Named
# namespaces live under /run/netns, which only the real root can write; their names carry this
# run's pid, so that two runs side by side keep apart.
if [ "$TOLVA_IN_NETNS" = user ]; then
  [ $failed = 0 ] || exit 1
  echo "SKIP: LAN discovery between namespaces needs root"
  exit 77
fi
ip netns add vqlan0-$$ && ip netns add vqlan1-$$ || fail "netns"
ip link add lan0 netns vqlan0-$$ type veth peer name lan1 netns vqlan1-$$
for i in 0 1; do
  ip -n vqlan$i-$$ link set lo up
  ip -n vqlan$i-$$ addr add 10.88.0.$((i + 1))/24 broadcast 10.88.0.255 dev lan$i
  ip -n vqlan$i-$$ link set lan$i up
  mkdir -p "$work/lan$i"
  printf '10000000%d' "$i" >"$work/lan$i/id"
done
ip netns exec vqlan1-$$ python3 -c '
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("", 31161))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             struct.pack("4s4s", socket.inet_aton("239.255.77.77"), socket.inet_aton("10.88.0.2")))
s.settimeout(10)
while True:
    data, addr = s.recvfrom(2048)
    if addr[0] == "10.88.0.1":
        sys.stdout.write(data.decode())
        break
' >"$work/beacon.txt" 2>"$work/beacon.err" &
listener=$!
pids+=($listener)
for i in 0 1; do
  ip netns exec vqlan$i-$$ "$harness" serve --dir "$work/lan$i" --port 40010 \
    >"$work/lan$i.out" 2>"$work/lan$i.err" &
  pids+=($!)
done
# Counted from the moment both nodes print their first status line.
for _ in $(seq 100); do
  [ -s "$work/lan0.out" ] && [ -s "$work/lan1.out" ] && break
  sleep 0.1
done
# Beacons go every 3 s and the first one may leave before the other node listens: five
# intervals' time, for a loaded machine whose timers run late.
seen=0
for _ in $(seq 150); do
  if grep -q '"id":"100000001"' "$work/lan0.out" 2>/dev/null &&
    grep -q '"id":"100000000"' "$work/lan1.out" 2>/dev/null; then
    seen=1
    break
  fi
  sleep 0.1
done
[ $seen = 1 ] || fail "LAN tables: $(tail -n 1 "$work/lan0.out") / $(tail -n 1 "$work/lan1.out")"
wait $listener
lan0_fp=$(json_field "$work/lan0.out" fp)
mac0=$(ip netns exec vqlan0-$$ cat /sys/class/net/lan0/address)
lan0_name=$(sed -n 's/^  "name": "\(.*\)",$/\1/p' "$work/lan0/tolva.json")
want="{\"t\":\"tolva\",\"id\":\"100000000\",\"fp\":\"$lan0_fp\",\"name\":\"$lan0_name\",\"port\":40010,\"mac\":\"$mac0\"}"
[ "$(cat "$work/beacon.txt")" = "$want" ] ||
  fail "beacon: $(cat "$work/beacon.txt") $(cat "$work/beacon.err"), want $want"

[ $failed = 0 ] && echo "vqnet dialling: all checks passed"
exit $failed
