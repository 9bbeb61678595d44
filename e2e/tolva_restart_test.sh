#!/usr/bin/env bash
# A daemon killed and started again on its port with its identity: the peer that held a
# connection to it learns at once that the connection is gone, and reaches it again at once.
set -u
tolva="$1"
testdir="$2"
lib="$(dirname "$0")"
client="$lib/ctl_client.py"

source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

start_directory 31150
start a 40340 甲机
start b 40341 乙机
B=127.0.0.1:40341

ok_ping() {  # what: a's ping to B answers
  local got
  got=$(req a "{\"op\":\"ping\",\"peer\":\"$B\"}")
  case "$got" in '{"ok":true,'* | *'"ok":true'*) ;; *) fail "$1: $got" ;; esac
}

ok_ping "first ping"
kill -9 "$pid_b"
wait "$pid_b" 2>/dev/null
start b 40341 乙机
# The 30 s idle time-out is far away: only the restarted daemon's reset ends the connection.
wait_for "$work/a.log" "连接关了：对方重置了连接（它已不认识这个连接）" 10 ||
  fail "a did not see the reset: $(tail -5 "$work/a.log")"
ok_ping "ping after the restart"

[ $failed = 0 ] || { echo "--- a.log"; tail -30 "$work/a.log"; echo "--- b.log"; tail -20 "$work/b.log"; }
[ $failed = 0 ] && echo "tolva restart: all checks passed"
exit $failed
