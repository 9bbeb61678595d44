#!/usr/bin/env bash
# Two LAN discovery tasks hearing each other's multicast beacons, inside a private network
# namespace so that no beacon can reach a real network. Argument: the vq_net_tests binary.
set -u
tests="$1"

if [ -z "${VQNET_IN_NETNS:-}" ]; then
  flag=-n
  if ! unshare -n true 2>/dev/null; then
    flag=-rn
    if ! unshare -rn true 2>/dev/null; then
      echo "SKIP: cannot make a private network namespace (needs root or user namespaces)"
      exit 77
    fi
  fi
  exec env VQNET_IN_NETNS=1 unshare "$flag" bash "$0" "$@"
fi

# Loopback is the only adapter here: give it a LAN-like address (127/8 is not a LAN address)
# and let it carry multicast.
ip link set lo up || exit 1
ip link set lo multicast on || exit 1
ip addr add 10.77.0.1/24 dev lo || exit 1
ip route add 239.0.0.0/8 dev lo || exit 1

exec "$tests" --gtest_filter='LanDiscoveryNetnsTest.*'
