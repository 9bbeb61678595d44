# Sourced by the end-to-end scripts once their arguments are read: runs the calling script again
# inside a private network namespace with loopback up, then gives it a temporary directory $work,
# the list $pids of background processes killed at exit, fail() and wait_for().
if [ -z "${VQNET_IN_NETNS:-}" ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: needs root for a private network namespace"
    exit 77
  fi
  exec env VQNET_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
wait_for() {  # file pattern seconds: true once a line of file matches
  local i
  for i in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
