# Sourced by the end-to-end scripts once their arguments are read: enters a private network
# namespace (netns_prelude.sh), then gives the script a temporary directory $work, the list $pids
# of background processes killed at exit, fail() and wait_for().
source "$(dirname "${BASH_SOURCE[0]}")/netns_prelude.sh"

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
