#!/usr/bin/env bash
# Throughput of one iperf3 TCP stream through the VPN tunnel and through the exit node, beside
# `ssh -w` (a TUN tunnel through a private sshd, AES-128-GCM) and the plain veth path, in the same
# run, with the CPU seconds per GiB that each end took: ns1 – router – ns2 – ns3, A in ns1, B in
# ns2, iperf3 servers in ns2 and ns3; all inside private network namespaces (nothing leaves the
# machine).
# Usage: bench/vpn.sh BUILD_DIR [SECONDS]   (root; needs iperf3; the ssh line is skipped without
# openssh-client and openssh-server)
set -u
build="$1"
secs="${2:-5}"
tolva="$build/bin/tolva"
vqs="$build/bin/vqs"
testdir="$build/bin/tolva-testdir"
client="$(cd "$(dirname "$0")/../e2e" && pwd)/ctl_client.py"
source "$(dirname "$0")/../e2e/netns_prelude.sh"
source "$(dirname "$0")/private_sshd.sh"
command -v iperf3 >/dev/null || { echo "SKIP: iperf3 missing"; exit 77; }
[ "$TOLVA_IN_NETNS" = root ] || { echo "SKIP: needs root"; exit 77; }
work=$(mktemp -d)
pids=()
n1="bv1-$$" nr="bvr-$$" n2="bv2-$$" n3="bv3-$$"
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null
      for ns in "$n1" "$nr" "$n2" "$n3"; do ip netns del "$ns" 2>/dev/null; rm -rf "/etc/netns/$ns"; done
      rm -rf "$work"' EXIT
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
for ns in "$n1" "$nr" "$n2" "$n3"; do
  ip netns add "$ns"
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 127.0.0.1" >"/etc/netns/$ns/resolv.conf"
  ip netns exec "$ns" ip link set lo up
done
ip link add a1 netns "$n1" type veth peer name r1 netns "$nr"
ip link add r2 netns "$nr" type veth peer name b1 netns "$n2"
ip link add b2 netns "$n2" type veth peer name c1 netns "$n3"
ip netns exec "$n1" ip addr add 10.10.1.2/24 dev a1
ip netns exec "$nr" ip addr add 10.10.1.1/24 dev r1
ip netns exec "$nr" ip addr add 10.10.2.1/24 dev r2
ip netns exec "$n2" ip addr add 10.10.2.2/24 dev b1
ip netns exec "$n2" ip addr add 10.10.3.1/24 dev b2
ip netns exec "$n3" ip addr add 10.10.3.2/24 dev c1
for pair in "$n1 a1" "$nr r1" "$nr r2" "$n2 b1" "$n2 b2" "$n3 c1"; do
  set -- $pair
  ip netns exec "$1" ip link set "$2" up
done
ip netns exec "$nr" sysctl -q -w net.ipv4.ip_forward=1
ip netns exec "$n1" ip route add default via 10.10.1.1
ip netns exec "$n2" ip route add default via 10.10.2.1

ip netns exec "$n2" iperf3 -s -p 5201 >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$n3" iperf3 -s -p 5201 >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$n2" "$testdir" --dir "$work/srv" --port 31190 >"$work/srv.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/srv.out" ] && break; sleep 0.1; done
fp=$(head -1 "$work/srv.out")
declare -A daemon
for d in a:40390:$n1 b:40391:$n2; do
  IFS=: read -r name port ns <<<"$d"
  mkdir -m 700 "$work/$name"
  printf '{"server":"10.10.2.2:31190","server_fp":"%s","port":%s}\n' "$fp" "$port" >"$work/$name/tolva.json"
  ip netns exec "$ns" "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  daemon[$name]=$!
  for _ in $(seq 100); do grep -q "tolva 起来了" "$work/$name.log" && break; sleep 0.1; done
done
B=10.10.2.2:40391
python3 "$client" req "$work/b/tolva.sock" '{"op":"settings","set":{"password":"bench-vpn-1","auth":"password"}}' >/dev/null
VQS_PASSWORD=bench-vpn-1 "$vqs" --dir "$work/a" "$B" auth >/dev/null 2>&1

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
# One TCP stream from ns1 to the host: "MB/s bytes".
rate() {  # host
  ip netns exec "$n1" iperf3 -c "$1" -p 5201 -t "$secs" -J 2>/dev/null |
    python3 -c 'import json,sys; r = json.load(sys.stdin)["end"]["sum_received"]
print("%.1f %d" % (r["bits_per_second"] / 8e6, r["bytes"]))' 2>/dev/null ||
    echo "n/a 0"
}
# The stream's rate and the CPU seconds per GiB of each group of processes (comma-separated pids,
# one group per side): "MB/s cpu1 cpu2".
measure() {  # host side1 side2
  local host="$1" one="${2//,/ }" two="${3//,/ }" b1 b2 r bytes
  b1=$(cpu_of $one)
  b2=$(cpu_of $two)
  read -r r bytes <<<"$(rate "$host")"
  awk -v r="$r" -v n="$bytes" -v a="$(cpu_of $one)" -v b="$(cpu_of $two)" -v a0="$b1" -v b0="$b2" \
    'BEGIN { g = n / 1073741824; if (g > 0) printf "%s %.1f %.1f\n", r, (a - a0) / g, (b - b0) / g
             else print r, "n/a", "n/a" }'
}
line() {  # label "MB/s cpu1 cpu2" side1 side2
  local r c1 c2
  read -r r c1 c2 <<<"$2"
  printf '%-20s %8s MB/s  CPU %s s per GiB in %s, %s s in %s\n' "$1:" "$r" "$c1" "$3" "$c2" "$4"
}

plain=$(rate 10.10.2.2)
plain=${plain%% *}

have_ssh=0
if start_private_sshd "$work" 40622 10.10.2.2 "$n2" >"$work/sshd.why"; then
  sshd_pid=${pids[-1]}
  ip netns exec "$n1" ssh "${ssh_opts[@]}" -p 40622 -N -o ExitOnForwardFailure=yes \
    -o Tunnel=point-to-point -w 7:7 "$(id -un)@10.10.2.2" 2>"$work/ssh.err" &
  ssh_pid=$!
  pids+=($ssh_pid)
  for _ in $(seq 100); do
    ip netns exec "$n1" ip link show tun7 >/dev/null 2>&1 &&
      ip netns exec "$n2" ip link show tun7 >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ip netns exec "$n1" ip addr add 10.78.0.2 peer 10.78.0.1 dev tun7 2>/dev/null &&
      ip netns exec "$n2" ip addr add 10.78.0.1 peer 10.78.0.2 dev tun7 2>/dev/null &&
      ip netns exec "$n1" ip link set tun7 up && ip netns exec "$n2" ip link set tun7 up; then
    have_ssh=1
    sshd_side=$(tree_of "$sshd_pid" | grep -v "^$sshd_pid\$" | paste -sd,)
    ssh_run=$(measure 10.78.0.1 "$ssh_pid" "$sshd_side")
  else
    echo "ssh -w skipped: the tunnel did not come up: $(cat "$work/ssh.err" "$work/sshd.err")"
  fi
  kill "$ssh_pid" 2>/dev/null
else
  echo "ssh -w skipped: $(cat "$work/sshd.why")"
fi

"$vqs" --dir "$work/a" "$B" vpn up >/dev/null 2>&1
tunnel=$(measure 10.77.0.1 "${daemon[a]}" "${daemon[b]}")
"$vqs" --dir "$work/a" "$B" vpn down >/dev/null 2>&1
"$vqs" --dir "$work/a" "$B" vpn up --exit >/dev/null 2>&1
exitnode=$(measure 10.10.3.2 "${daemon[a]}" "${daemon[b]}")
"$vqs" --dir "$work/a" "$B" vpn down >/dev/null 2>&1
echo "vpn plain veth: $plain MB/s"
line "vpn tunnel" "$tunnel" A B
line "vpn exit node" "$exitnode" A B
[ $have_ssh = 1 ] && line "ssh -w aes128-gcm" "$ssh_run" ssh sshd
exit 0
