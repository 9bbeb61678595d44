#!/usr/bin/env bash
# Two LAN discovery tasks hearing each other's multicast beacons, inside a private network
# namespace so that no beacon can reach a real network. Argument: the vq_net_tests binary.
set -u
tests="$1"

source "$(dirname "$0")/../../e2e/netns_prelude.sh"

# Loopback is the only adapter here: give it a LAN-like address (127/8 is not a LAN address)
# and let it carry multicast.
ip link set lo multicast on || exit 1
ip addr add 10.77.0.1/24 dev lo || exit 1
ip route add 239.0.0.0/8 dev lo || exit 1

exec env VQNET_IN_NETNS=1 "$tests" --gtest_filter='LanDiscoveryNetnsTest.*'
