#!/usr/bin/env bash
# A peer held by its device ID is reached by its address too, from either side, once that
# connection runs over the direct path: the second connection's packets come from an address that
# is already the first one's path.
set -u
tolva="$1"
testdir="$2"
lib="$(dirname "$0")"
client="$lib/ctl_client.py"

source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

start_directory 31160
start a 40350 甲机
start b 40351 乙机

id_of() {  # name: the device ID once the directory gave one
  local i got
  for i in $(seq 100); do
    got=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["server"]["id"] or "")' \
      "$(req "$1" '{"op":"status"}')" 2>/dev/null)
    [ -n "$got" ] && { echo "$got"; return; }
    sleep 0.1
  done
  fail "no ID for $1" >&2
}
ping_ok() {  # from peer what: the ping answers well before the 30 s idle time-out
  local got
  got=$(timeout 15 python3 "$client" req "$work/$1/tolva.sock" "{\"op\":\"ping\",\"peer\":\"$2\"}")
  case "$got" in *'"ok":true'*) ;; *) fail "$3: ${got:-no answer in 15 s}" ;; esac
}

idB=$(id_of b)
ping_ok a "$idB" "ping by ID"
# The connection starts on the directory's relay and moves to the direct path.
wait_for "$work/a.log" "\[$idB\] 改走 #[0-9]* 127.0.0.1:40351 Direct" 15 ||
  fail "a's connection to b did not go direct: $(grep 改走 "$work/a.log")"
wait_for "$work/b.log" "改走 #[0-9]* 127.0.0.1:40350 Direct" 15 ||
  fail "b's connection to a did not go direct: $(grep 改走 "$work/b.log")"
ping_ok a 127.0.0.1:40351 "a to b by address"
ping_ok b 127.0.0.1:40350 "b to a by address"
ping_ok a "$idB" "ping by ID again"

[ $failed = 0 ] || { echo "--- a.log"; tail -30 "$work/a.log"; echo "--- b.log"; tail -20 "$work/b.log"; }
[ $failed = 0 ] && echo "tolva redial: all checks passed"
exit $failed
