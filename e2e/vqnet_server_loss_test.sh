#!/usr/bin/env bash
# Losing the rendezvous server, inside a private network namespace: a dial waiting for the
# server's answer fails when the server goes; a node on a fixed UDP port then retries after
# 1, 2, 4, 8 and 10 s; a node on any port whose handshakes go unanswered moves to a fresh local
# port after every time-out and tries again from it 200 ms later.
set -u
harness="$1"
testdir="$2"

source "$(dirname "$0")/netns_lib.sh"

config() {  # dir server fp [extra member]
  mkdir -p "$1"
  printf '{\n  "server": "%s",\n  "server_fp": "%s"%s\n}\n' "$2" "$3" "${4:+,
  $4}" >"$1/tolva.json"
}
# Seconds since midnight of each log line matching pattern, from spdlog's "[date H:M:S.ms]".
stamps() {  # file pattern
  grep -- "$2" "$1" | awk '{ split(substr($2, 1, 12), t, ":"); printf "%.3f\n", t[1] * 3600 + t[2] * 60 + t[3] }'
}
# Checks the gaps between successive stamps on standard input, less $offset, against the
# expected seconds: each within 0.3 s below and 1.5 s above.
check_gaps() {  # what expected...
  local what="$1"
  shift
  awk -v what="$what" -v want="$*" -v offset="${offset:-0}" '
    BEGIN { n = split(want, w, " ") }
    { t[NR] = $1 }
    END {
      if (NR < n + 1) { printf "FAIL %s: %d times, need %d\n", what, NR, n + 1; exit 1 }
      bad = 0
      for (i = 1; i <= n; i++) {
        gap = t[i + 1] - t[i]
        if (gap < 0) gap += 86400
        gap -= offset
        line = line sprintf(" %.2f", gap)
        if (gap < w[i] - 0.3 || gap > w[i] + 1.5) bad = 1
      }
      if (bad) { printf "FAIL %s: gaps%s s, want %s\n", what, line, want; exit 1 }
      printf "%s: gaps%s s\n", what, line
    }'
}

# A UDP port that swallows every datagram: a QUIC handshake there never ends. It prints the
# source port of each new sender with the wall-clock time of its first datagram.
python3 -u -c 'import datetime, socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 31169))
print("ready")
seen = set()
while True:
    _, (host, port) = s.recvfrom(65536)
    if port not in seen:
        seen.add(port)
        print(datetime.datetime.now().strftime("%H:%M:%S.%f")[:-3], port)' >"$work/sink.out" &
pids+=($!)

"$testdir" --dir "$work/dir" --port 31160 --hold-dials >"$work/dir.out" 2>"$work/dir.err" &
dir_pid=$!
pids+=($dir_pid)
for _ in $(seq 50); do
  [ -s "$work/dir.out" ] && break
  sleep 0.1
done
server_fp=$(head -1 "$work/dir.out")
if [ ${#server_fp} != 64 ] || ! wait_for "$work/sink.out" ready 5; then
  echo "FAIL start: $(cat "$work/dir.err")"
  exit 1
fi

# The node counts its port as fixed from tolva.json's "port"; --port alone only binds it.
config "$work/fixed" 127.0.0.1:31160 "$server_fp" '"port": 40161'
config "$work/any" 127.0.0.1:31169 "$server_fp"
config "$work/caller" 127.0.0.1:31160 "$server_fp"
"$harness" serve --dir "$work/fixed" --port 40161 >"$work/fixed.out" 2>"$work/fixed.err" &
pids+=($!)
"$harness" serve --dir "$work/any" >"$work/any.out" 2>"$work/any.err" &
pids+=($!)
wait_for "$work/fixed.err" "服务器认了" 5 || fail "fixed-port node not welcomed: $(cat "$work/fixed.err")"

# 1. The server goes while a dial waits for its answer.
"$harness" echo --dir "$work/caller" 123456789 >"$work/caller.out" 2>"$work/caller.err" &
caller_pid=$!
pids+=($caller_pid)
wait_for "$work/dir.err" "要连 123456789：不回" 10 || fail "dial never reached the server"
kill -TERM "$dir_pid"
wait "$dir_pid"
wait "$caller_pid"
rc=$?
[ $rc = 1 ] && [ "$(tail -n 1 "$work/caller.err")" = "连不上 123456789：服务器连接断了" ] ||
  fail "pending dial rc=$rc: $(tail -n 3 "$work/caller.err")"
grep -q "服务器连接断了：" "$work/caller.err" || fail "caller's session end: $(cat "$work/caller.err")"

# 2. Fixed port: each attempt after the loss is a 4 s handshake time-out, so the gaps between
# the ends of attempts are the pauses plus 4 s.
wait_for "$work/fixed.err" "服务器连接断了" 5 || fail "fixed-port node kept its session"
loss_at=$SECONDS
while [ $(grep -c "服务器连接断了：连服务器 4 秒没有回音" "$work/fixed.err") -lt 5 ] &&
  [ $((SECONDS - loss_at)) -lt 55 ]; do
  sleep 0.5
done
stamps "$work/fixed.err" "服务器连接断了：" | head -6 >"$work/fixed.ends"
offset=4 check_gaps "fixed port, pauses" 1 2 4 8 10 <"$work/fixed.ends" || failed=1
[ "$(grep "服务器连接断了：" "$work/fixed.err" | sed -n 2,6p | grep -c "连服务器 4 秒没有回音")" = 5 ] ||
  fail "fixed port, attempt ends: $(grep "服务器连接断了：" "$work/fixed.err")"
grep -q "换了本机 UDP 口" "$work/fixed.err" && fail "the fixed-port node moved: $(grep "换了本机 UDP 口" "$work/fixed.err")"

# 3. Any port: every time-out moves the node to a fresh port, and the next attempt goes out
# from it 200 ms later.
first_port=$(head -1 "$work/any.out" | sed -n 's/.*"local":"[^"]*:\([0-9]*\)".*/\1/p')
stamps "$work/any.err" "换了本机 UDP 口：" | head -4 >"$work/any.moves"
offset=0 check_gaps "any port, moves" 4.2 4.2 4.2 <"$work/any.moves" || failed=1
moved_to=$(grep "换了本机 UDP 口：" "$work/any.err" | head -4 | sed 's/.*:\([0-9]*\)$/\1/')
[ "$(printf '%s\n' "$first_port" $moved_to | sort -u | wc -l)" = 5 ] ||
  fail "any port, ports not all fresh: $first_port then $(echo $moved_to)"
[ "$(grep -c "服务器连接断了：连服务器 4 秒没有回音" "$work/any.err")" -ge 4 ] ||
  fail "any port, attempt ends: $(grep "服务器连接断了：" "$work/any.err")"
i=0
for port in $moved_to; do
  i=$((i + 1))
  moved=$(sed -n "${i}p" "$work/any.moves")
  heard=$(awk -v p="$port" '$2 == p { split($1, t, ":"); printf "%.3f\n", t[1] * 3600 + t[2] * 60 + t[3] }' "$work/sink.out")
  if [ -z "$heard" ]; then
    fail "any port: nothing came from port $port"
    continue
  fi
  awk -v a="$moved" -v b="$heard" -v p="$port" 'BEGIN {
    d = b - a; if (d < 0) d += 86400
    if (d < 0.1 || d > 0.8) { printf "FAIL any port: first packet from %s %.2f s after the move, want 0.2\n", p, d; exit 1 }
  }' || failed=1
done

[ $failed = 0 ] && echo "vqnet server loss: all checks passed"
exit $failed
