# Sourced by the end-to-end scripts once their arguments are read: enters a private network
# namespace (netns_prelude.sh), then gives the script a temporary directory $work, the list $pids
# of background processes killed at exit, fail() and wait_for().
source "$(dirname "${BASH_SOURCE[0]}")/netns_prelude.sh"

work=$(mktemp -d)
pids=()
# Only processes that are still this script's children: the pid of one that ended long ago can
# belong to another test's process by now.
kill_ours() {
  local p
  for p in "${pids[@]}"; do
    [ "$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ')" = "$$" ] && kill "$p" 2>/dev/null
  done
}
trap 'kill_ours; wait 2>/dev/null; rm -rf "$work"' EXIT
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
