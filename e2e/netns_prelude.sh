# Sourced first by every script whose traffic must stay on this machine: runs the calling script
# again, with the same arguments, inside a private network namespace whose only adapter is
# loopback, up. As root the namespace is a plain one; otherwise it sits in a user namespace of its
# own, and TOLVA_IN_NETNS says which ("root" or "user"). Exits 77 (skipped) where neither can be
# made.
if [ -z "${TOLVA_IN_NETNS:-}" ]; then
  if unshare -n true 2>/dev/null; then
    exec env TOLVA_IN_NETNS=root unshare -n bash "$0" "$@"
  fi
  if unshare -rn true 2>/dev/null; then
    exec env TOLVA_IN_NETNS=user unshare -rn bash "$0" "$@"
  fi
  echo "SKIP: cannot make a private network namespace (needs root or user namespaces)"
  exit 77
fi
ip link set lo up || {
  echo "SKIP: cannot bring lo up"
  exit 77
}
