#!/usr/bin/env bash
# The TUN bypass on a made-up machine inside a private network namespace: a proxy-style "tun0"
# (198.18.0.1/15) with the lowest-metric default route, a physical "lan0" with the next one and a
# "wg0" overlay. Every adapter is one end of a veth pair whose other end stays in the namespace,
# so nothing can leave the machine. Argument: the vq_net_tests binary.
set -u
tests="$1"

source "$(dirname "$0")/../../e2e/netns_prelude.sh"

set -e
for pair in lan0 tun0 wg0; do
  ip link add "$pair" type veth peer name "${pair}p"
  # Without IPv6 the adapters send nothing of their own (router solicitations, neighbour
  # discovery) that a count of sent frames would take for the tests' traffic.
  sysctl -qw "net.ipv6.conf.$pair.disable_ipv6=1" "net.ipv6.conf.${pair}p.disable_ipv6=1"
  ip link set "${pair}p" up
  ip link set "$pair" up
done
ip addr add 192.168.50.2/24 dev lan0
ip addr add 198.18.0.1/15 dev tun0
ip addr add 10.99.0.1/24 dev wg0
# The gateway's neighbour entry is fixed so that a datagram for it goes out at once.
ip neigh add 192.168.50.1 lladdr "$(ip -o link show lan0p | sed -n 's/.*link\/ether \([0-9a-f:]*\).*/\1/p')" dev lan0
ip route add default via 192.168.50.1 dev lan0 metric 100
ip route add default dev tun0 metric 10
set +e

exec env VQNET_BYPASS_NETNS=1 "$tests" --gtest_filter='BypassNetnsTest.*'
