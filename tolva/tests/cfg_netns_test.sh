#!/usr/bin/env bash
# The web client and update check cases that talk to a loopback HTTPS server, inside a private
# network namespace so that nothing can leave the machine. Argument: the tolva_cfg_tests binary.
set -u
tests="$1"

if [ -z "${TOLVA_CFG_NETNS:-}" ]; then
  flag=-n
  if ! unshare -n true 2>/dev/null; then
    flag=-rn
    if ! unshare -rn true 2>/dev/null; then
      echo "SKIP: cannot make a private network namespace (needs root or user namespaces)"
      exit 77
    fi
  fi
  exec env TOLVA_CFG_NETNS=1 unshare "$flag" bash "$0" "$@"
fi

ip link set lo up || exit 1
exec "$tests" --gtest_filter='WebExchange.*:RunUpdateCheck.ManifestOverHttps'
