# Sourced first by every script whose traffic must stay on this machine: runs the calling script
# again, with the same arguments, inside a private network namespace whose only adapter is
# loopback, up. As root the namespace is a plain one; otherwise it sits in a user namespace of its
# own, and TOLVA_IN_NETNS says which ("root" or "user"). Exits 77 (skipped) where neither can be
# made. A script that sets TOLVA_NETNS_MOUNT=1 first gets a private mount namespace too, for
# mounts over system directories that only it sees.
if [ -z "${TOLVA_IN_NETNS:-}" ]; then
  ns=-n
  [ "${TOLVA_NETNS_MOUNT:-}" = 1 ] && ns=-nm
  if unshare $ns true 2>/dev/null; then
    exec env TOLVA_IN_NETNS=root unshare $ns bash "$0" "$@"
  fi
  if unshare -r$ns true 2>/dev/null; then
    exec env TOLVA_IN_NETNS=user unshare -r$ns bash "$0" "$@"
  fi
  echo "SKIP: cannot make a private network namespace (needs root or user namespaces)"
  exit 77
fi
ip link set lo up || {
  echo "SKIP: cannot bring lo up"
  exit 77
}
