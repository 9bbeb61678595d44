#!/usr/bin/env bash
# Runs the X11 capture backend tests against two private Xvfb servers: one with MIT-SHM and one
# without it. Exits 77 (skipped) when Xvfb is missing.
set -euo pipefail

tests="$1"
command -v Xvfb >/dev/null || { echo "no Xvfb"; exit 77; }

dir="$(mktemp -d)"
server_pid=""
stop_server() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
trap 'stop_server; rm -rf "$dir"' EXIT

fail=0
for shm in on off; do
  extra=()
  [ "$shm" = off ] && extra=(-extension MIT-SHM)
  rm -f "$dir/display"
  # -displayfd lets the server pick a free display number and tell us which; -noreset keeps it
  # accepting connections while the previous test's client goes away.
  Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset "${extra[@]}" 3>"$dir/display" \
    2>"$dir/xvfb-$shm.log" &
  server_pid=$!
  for _ in $(seq 100); do
    [ -s "$dir/display" ] && break
    sleep 0.1
  done
  [ -s "$dir/display" ] || { echo "Xvfb did not start"; cat "$dir/xvfb-$shm.log"; exit 1; }
  echo "== MIT-SHM $shm"
  DISPLAY=":$(head -n1 "$dir/display")" VQ_TEST_XSHM="$shm" \
    "$tests" --gtest_filter='X11Server.*' || fail=1
  stop_server
done
exit "$fail"
