#!/usr/bin/env bash
# A hostile peer against real daemons in a private network namespace, one attack per run:
#   flood  - connections full of silent streams before any admission: the daemon stays small and
#            keeps serving its own user and other peers;
#   hijack - path probes forged from another peer's address: that peer still reaches the daemon;
#   punch  - thousands of punch records: the daemon probes the named addresses only a few times;
#   forge  - a request whose unknown service name holds a line break and a fake log line: the
#            daemon's log keeps it on the line of its own warning;
#   deep   - a peer that the daemon dials answers its clipboard-history request with a record
#            nested 100,000 deep: the request fails as any unreadable answer, the daemon stays up.
set -u
attack="$1"
tolva="$2"
testdir="$3"
attacker="$4"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
reaches() {  # daemon target: the daemon's probe of the target says it is online
  local got
  got=$(req "$1" "{\"op\":\"probe\",\"peer\":\"$2\"}")
  case "$got" in *'"online":true'*) return 0 ;; esac
  echo "probe of $2 from $1: $got"
  return 1
}

case "$attack" in
flood)
  start_directory 31160
  start b 40341 乙机
  before=$(rss_kb "$pid_b")
  # One certificate, ten connections, 256 streams each announcing a 65,536-byte request.
  "$attacker" flood 127.0.0.1:40341 --conns 10 --streams 256 --hold 8 \
    >"$work/attack.out" 2>"$work/attack.err" &
  pids+=($!)
  wait_for "$work/attack.out" ready 90 || fail "attacker not ready: $(cat "$work/attack.err")"
  peak=0
  for i in $(seq 10); do
    r=$(rss_kb "$pid_b")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.2
  done
  echo "flood: $(head -1 "$work/attack.out"); daemon RSS ${before} kB before, ${peak} kB under attack"
  [ "$peak" -lt 153600 ] || fail "daemon RSS ${peak} kB under attack"
  status=$(req b '{"op":"status"}')
  case "$status" in *'"fp"'*) ;; *) fail "status under attack: $status" ;; esac
  start a 40340 甲机
  reaches a 127.0.0.1:40341 || fail "another peer cannot reach the daemon under attack"
  ;;
hijack)
  start_directory 31161
  start a 40350 甲机
  start b 40351 乙机
  # The attacker's own connection to b, its probes sent from a's address.
  "$attacker" hijack 127.0.0.1:40351 --spoof 127.0.0.1:40350 --hold 15 \
    >"$work/attack.out" 2>"$work/attack.err" &
  pids+=($!)
  wait_for "$work/attack.out" forging 30 || fail "attacker not forging: $(cat "$work/attack.err")"
  sleep 1
  reaches a 127.0.0.1:40351 || fail "a cannot reach b while its address is forged"
  reaches b 127.0.0.1:40350 || fail "b cannot reach a while a's address is forged"
  ;;
punch)
  start_directory 31162
  start b 40361 乙机
  # 32 addresses of the attacker's, then 2,000 punch rounds in one burst.
  "$attacker" punch 127.0.0.1:40361 --port0 40400 --addrs 32 --records 2000 --hold 3 \
    >"$work/attack.out" 2>"$work/attack.err" || fail "attacker: $(cat "$work/attack.err")"
  out=$(tail -1 "$work/attack.out")
  echo "punch: $out"
  got=$(field "$out" datagrams)
  # A round a second, each of at most 16 probes; the records arrive within the first seconds.
  [ "$got" -le 160 ] || fail "the daemon sent $got datagrams to the attacker's addresses"
  ;;
forge)
  start_directory 31163
  start b 40371 乙机
  forged='2026-12-27 INFO FORGED4'
  "$attacker" record 127.0.0.1:40371 --body "{\"svc\":\"x\\n$forged\"}" \
    >"$work/attack.out" 2>"$work/attack.err" || fail "attacker: $(cat "$work/attack.err")"
  echo "forge: $(cat "$work/attack.out")"
  wait_for "$work/b.log" "unknown variant" 10 || fail "no warning for the request: $(cat "$work/b.log")"
  grep -n "^$forged" "$work/b.log" && fail "a log line starts with the attacker's text"
  grep -qF "unknown variant \`x\\n$forged\`" "$work/b.log" ||
    fail "the warning does not show the escaped text: $(grep 'unknown variant' "$work/b.log")"
  [ "$(grep -c 'unknown variant' "$work/b.log")" = 1 ] || fail "warning lines: $(grep 'unknown variant' "$work/b.log")"
  ;;
deep)
  start_directory 31164
  start a 40380 甲机
  "$attacker" serve 127.0.0.1:40381 --deep 100000 --hold 60 \
    >"$work/attack.out" 2>"$work/attack.err" &
  pids+=($!)
  wait_for "$work/attack.out" ready 30 || fail "attacker not ready: $(cat "$work/attack.err")"
  got=$(req a '{"op":"clip_history","peer":"127.0.0.1:40381","act":"list"}')
  [ "$got" = '{"ok":false,"why":"对方的回答看不懂"}' ] || fail "deep history reply: $got"
  grep -q '"served"' "$work/attack.out" || fail "the attacker served nothing: $(cat "$work/attack.out")"
  kill -0 "$pid_a" 2>/dev/null || fail "daemon a died: $(tail -5 "$work/a.log")"
  status=$(req a '{"op":"status"}')
  case "$status" in *'"fp"'*) ;; *) fail "status after the deep reply: $status" ;; esac
  ;;
*)
  fail "unknown attack $attack"
  ;;
esac
exit "$failed"
